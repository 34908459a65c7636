// The fake scheduler, and the timers built on a scheduler, driven without sleeping.
#include "base/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace norvan {
namespace {

using namespace std::chrono_literals;

// What ran, and at which offset from the start, in order.
struct Runs {
  explicit Runs(const Scheduler& s) : scheduler(s), start(s.Now()) {}
  std::function<void()> Record(std::string name) {
    return [this, name = std::move(name)] { got.emplace_back(name, scheduler.Now() - start); };
  }
  const Scheduler& scheduler;
  MonoTime start;
  std::vector<std::pair<std::string, Duration>> got;
};

using Got = std::vector<std::pair<std::string, Duration>>;

TEST(FakeScheduler, RunsWhatFallsDueInDueOrderAtItsTime) {
  FakeScheduler s;
  Runs runs(s);
  WallTime wallStart = s.WallNow();
  s.After(30ms, runs.Record("c"));
  s.After(10ms, runs.Record("a"));
  s.After(20ms, runs.Record("b1"));
  s.After(20ms, runs.Record("b2"));  // same time: in the order scheduled
  s.Schedule(s.Now() - 1h, runs.Record("past"));

  s.Advance(25ms);
  EXPECT_EQ(runs.got, (Got{{"past", 0ms}, {"a", 10ms}, {"b1", 20ms}, {"b2", 20ms}}));
  EXPECT_EQ(s.Now() - runs.start, 25ms);
  EXPECT_EQ(s.WallNow() - wallStart, 25ms);
  EXPECT_EQ(s.Pending(), 1u);

  s.Advance(4ms);
  EXPECT_EQ(runs.got.size(), 4u);
  s.Advance(1ms);
  EXPECT_EQ(runs.got.back(), std::make_pair(std::string("c"), Duration(30ms)));
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(FakeScheduler, CancelledCallsNeverRun) {
  FakeScheduler s;
  Runs runs(s);
  uint64_t a = s.After(10ms, runs.Record("a"));
  uint64_t b = s.After(10ms, runs.Record("b"));
  EXPECT_NE(a, 0u);
  EXPECT_TRUE(s.Cancel(a));
  EXPECT_FALSE(s.Cancel(a));
  EXPECT_FALSE(s.Cancel(12345));
  s.Advance(10ms);
  EXPECT_EQ(runs.got, (Got{{"b", 10ms}}));
  EXPECT_FALSE(s.Cancel(b));  // already ran
}

TEST(FakeScheduler, CallbacksScheduleAndCancelWithinOneAdvance) {
  FakeScheduler s;
  Runs runs(s);
  // A chain that re-arms itself every 10 ms, one call that asks to run at once, and one that
  // cancels a later call.
  std::function<void()> chain = [&] {
    runs.Record("chain")();
    s.After(10ms, chain);
  };
  s.After(10ms, chain);
  uint64_t doomed = s.After(28ms, runs.Record("doomed"));
  s.After(15ms, [&] {
    runs.Record("now")();
    s.After(0ms, runs.Record("soon"));
    s.Cancel(doomed);
  });

  s.Advance(35ms);
  EXPECT_EQ(runs.got, (Got{{"chain", 10ms}, {"now", 15ms}, {"soon", 15ms}, {"chain", 20ms}, {"chain", 30ms}}));
  EXPECT_EQ(s.Pending(), 1u);  // the chain's next call, at 40 ms
  EXPECT_EQ(s.Now() - runs.start, 35ms);
}

TEST(FakeScheduler, TimersTickersAndAfterFuncRunOnItsTime) {
  FakeScheduler s;
  MonoTime start = s.Now();

  Ticker ticker(10ms, s);
  s.Advance(10ms);
  EXPECT_EQ(ticker.C().TryRecv(), start + 10ms);
  s.Advance(35ms);  // ticks at 20, 30 and 40 ms: the receiver lagged, one is kept
  EXPECT_EQ(ticker.C().TryRecv(), start + 20ms);
  EXPECT_FALSE(ticker.C().TryRecv());
  ticker.Stop();
  s.Advance(1h);
  EXPECT_FALSE(ticker.C().TryRecv());

  Timer timer(5ms, s);
  EXPECT_TRUE(timer.Reset(20ms));
  s.Advance(19ms);
  EXPECT_FALSE(timer.C().TryRecv());
  s.Advance(1ms);
  EXPECT_EQ(timer.C().TryRecv(), s.Now());
  EXPECT_FALSE(timer.Stop());

  int ran = 0;
  AfterFuncHandle stopped = AfterFunc(1ms, [&] { ++ran; }, s);
  AfterFuncHandle kept = AfterFunc(2ms, [&] { ran += 10; }, s);
  EXPECT_TRUE(stopped.Stop());
  s.Advance(2ms);
  EXPECT_EQ(ran, 10);
  EXPECT_FALSE(kept.Stop());
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(FakeScheduler, SleepForWakesWhenTheTimeComesOrTheContextEnds) {
  FakeScheduler s;
  auto sleeper = [&](const ContextPtr& ctx) {
    return std::async(std::launch::async, [&s, ctx] { return SleepFor(ctx, 3s, s); });
  };

  auto slept = sleeper(Context::Background());
  ASSERT_TRUE(s.WaitForPending(1, 5s));
  s.Advance(3s - 1ns);
  EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout);
  s.Advance(1ns);
  EXPECT_FALSE(slept.get());  // the time ran out

  auto ended = WithCancel(Context::Background());
  auto cut = sleeper(ended.ctx);
  ASSERT_TRUE(s.WaitForPending(1, 5s));
  ended.cancel();
  EXPECT_TRUE(cut.get());
  EXPECT_EQ(s.Pending(), 0u);  // its wake-up was withdrawn
  EXPECT_FALSE(s.WaitForPending(1, 1ms));
}

}  // namespace
}  // namespace norvan
