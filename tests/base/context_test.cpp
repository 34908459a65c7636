/*
 * Checks how cancellation and deadlines travel through a tree of contexts. Ending a context ends
 * its descendants but not its parent, and wakes threads blocked in Wait or WaitFor. Callbacks
 * registered with OnDone run on that same event, for as long as their registration object lives.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace norvan {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithCancel(child.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx->Done());
  EXPECT_TRUE(grandchild.ctx->Done());
  EXPECT_FALSE(parent.ctx->Done());
  EXPECT_EQ(grandchild.ctx->Err()->message(), "context canceled");

  // Cancelling one child does not stop the parent from taking new ones.
  auto other = WithCancel(parent.ctx);
  parent.cancel();
  EXPECT_TRUE(other.ctx->Done());
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  // The deadline counts from before WithTimeout, so the clock is read first.
  auto start = MonoClock::now();
  auto c = WithTimeout(Context::Background(), 30ms);
  // Nobody calls cancel here; the deadline alone has to end the wait.
  c.ctx->Wait();
  EXPECT_GE(MonoClock::now() - start, 25ms);
  EXPECT_TRUE(c.ctx->Err()->Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(c.ctx->Err()->message(), "context deadline exceeded");

  // A child cannot outlive its parent's deadline.
  auto child = WithTimeout(c.ctx, 1h);
  EXPECT_TRUE(child.ctx->Done());
}

TEST(Context, WaitForIsASleepThatCancellationCutsShort) {
  auto c = WithCancel(Context::Background());
  EXPECT_FALSE(c.ctx->WaitFor(5ms));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c.cancel();
  });
  auto start = MonoClock::now();
  EXPECT_TRUE(c.ctx->WaitFor(10s));
  // Far below the 10s asked for, so passing means the cancel ended the wait, not the timeout.
  EXPECT_LT(MonoClock::now() - start, 5s);
  t.join();
}

TEST(Context, OnDoneRunsOnceAndRegistrationUnsubscribes) {
  auto c = WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped{0};
  auto reg = c.ctx->OnDone([&] { ++calls; });
  {
    // The registration is destroyed at the closing brace, before cancel, so this callback must
    // never run. The outer reg has to stay in scope for its own to run.
    auto gone = c.ctx->OnDone([&] { ++dropped; });
  }
  c.cancel();
  // A second cancel has no effect, so calls stays at 1.
  c.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once.
  auto late = c.ctx->OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace norvan
