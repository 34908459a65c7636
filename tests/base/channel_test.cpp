/*
 * Exercises bounded channels, the selector that waits on several of them, and the timers that
 * deliver through a channel. Helper threads sleep a few milliseconds so that the main thread is
 * normally already blocked when the value, cancel or close arrives. Lower time bounds are tight,
 * while waits that should succeed get seconds, so a slow machine does not fail them.
 */
#include "base/channel.h"
#include "base/timer.h"

#include <thread>

#include <gtest/gtest.h>

namespace norvan {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendAndDrainAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  bool closed = false;
  // An empty result alone could mean "nothing yet"; the flag tells a closed channel from one that
  // is merely empty.
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(Channel, BlockingReceiveEndsOnValueCancelCloseOrDeadline) {
  Channel<int> ch(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(5ms);
    ch.TrySend(42);
  });
  EXPECT_EQ(ch.Recv(), 42);
  sender.join();

  auto c = WithCancel(Context::Background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(5ms);
    c.cancel();
  });
  EXPECT_EQ(ch.Recv(c.ctx), std::nullopt);
  canceler.join();

  auto start = MonoClock::now();
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
  // One millisecond less than the wait, as slack for timing.
  EXPECT_GE(MonoClock::now() - start, 9ms);

  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    ch.Close();
  });
  EXPECT_EQ(ch.Recv(), std::nullopt);
  closer.join();
}

TEST(Channel, BlockingSendWaitsForRoom) {
  Channel<int> ch(1);
  ch.TrySend(1);
  std::thread receiver([&] {
    std::this_thread::sleep_for(5ms);
    ch.Recv();
  });
  // The single slot still holds 1, so this returns only after the receiver thread has taken it.
  EXPECT_TRUE(ch.Send(2));
  receiver.join();
  EXPECT_EQ(ch.Recv(), 2);
  auto c = WithTimeout(Context::Background(), 5ms);
  // Fills the slot again with nobody receiving, so the context's deadline is what ends the next
  // Send.
  ch.TrySend(3);
  EXPECT_FALSE(ch.Send(4, c.ctx));
}

TEST(Selector, FirstReadyChannelWinsAndCancelOrTimeoutEndTheWait) {
  Channel<int> a(4);
  Channel<std::string> b(4);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    b.TrySend("hello");
  });
  std::string got;
  Selector sel;
  sel.OnRecv<int>(a, [&](std::optional<int>) { got = "a"; });
  sel.OnRecv<std::string>(b, [&](std::optional<std::string> v) { got = *v; });
  EXPECT_EQ(sel.Wait(), Selector::Ready);
  EXPECT_EQ(got, "hello");
  t.join();

  // Handlers stay registered after a Wait, and "hello" was consumed, so neither channel is ready
  // now.
  EXPECT_EQ(sel.Wait(nullptr, MonoClock::now() + 5ms), Selector::TimedOut);
  auto c = WithTimeout(Context::Background(), 5ms);
  EXPECT_EQ(sel.Wait(c.ctx), Selector::Canceled);

  a.Close();
  got.clear();
  Selector onClosed;
  // A closed channel counts as ready and hands the callback an empty optional.
  onClosed.OnRecv<int>(a, [&](std::optional<int> v) { got = v ? "value" : "closed"; });
  EXPECT_EQ(onClosed.Wait(), Selector::Ready);
  EXPECT_EQ(got, "closed");
}

TEST(Timers, TimerFiresOnceAndStopPreventsIt) {
  Timer t(5ms);
  EXPECT_TRUE(t.C().RecvFor(2s).has_value());
  EXPECT_FALSE(t.C().RecvFor(20ms).has_value());

  Timer stopped(20ms);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.C().RecvFor(40ms).has_value());
  // Reset arms the timer again even after Stop.
  stopped.Reset(1ms);
  EXPECT_TRUE(stopped.C().RecvFor(2s).has_value());
}

TEST(Timers, TickerTicksUntilStoppedAndWorksWithContext) {
  Ticker tick(3ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tick.C().RecvFor(2s).has_value());
  tick.Stop();
  // A tick may have been queued before Stop; it has to be drained or the next check would receive
  // it.
  tick.C().TryRecv();
  EXPECT_FALSE(tick.C().RecvFor(15ms).has_value());

  auto c = WithCancel(Context::Background());
  c.cancel();
  Ticker slow(1h);
  EXPECT_FALSE(slow.C().Recv(c.ctx).has_value());

  Channel<int> ran(1);
  [[maybe_unused]] auto h = AfterFunc(2ms, [&] { ran.TrySend(1); });
  EXPECT_EQ(ran.RecvFor(5s), 1);
}

}  // namespace
}  // namespace norvan
