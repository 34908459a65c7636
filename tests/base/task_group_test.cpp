/*
 * Exercises starting, counting and awaiting background tasks, along with the group's cap, its
 * closing and its destruction from within. Go either starts a function or returns an error saying
 * why not, and Wait and WaitFor block until the running tasks have ended, leaving out the caller
 * when it is a task itself. Channels hold tasks in Recv until the test releases them, so the
 * running count is known at each check.
 */
#include "base/task_group.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"

namespace norvan {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitReturnsOnceEveryTaskEndedAndTheirCapturesAreGone) {
  TaskGroup group;
  std::atomic<int> finished{0};
  // Each closure copies this pointer, so the use count shows how many closures are still alive; 1
  // means just this local is left.
  auto captured = std::make_shared<int>(0);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.Go([&finished, captured] {
      std::this_thread::sleep_for(5ms);
      ++finished;
    }));
  }
  group.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(captured.use_count(), 1) << "a task's function is destroyed before it counts itself out";
}

TEST(TaskGroup, ACapRefusesTasksWhileReachedAndFreesWithThem) {
  TaskGroup group(2);
  Channel<int> release(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(group.Go([&] { release.Recv(); }));
  auto refused = group.Go([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "task limit reached (2 running)");
  EXPECT_EQ(group.Running(), 2u);
  // One value per blocked task: each Recv takes one, so a single send would leave Wait hanging.
  release.Send(1);
  release.Send(1);
  group.Wait();
  EXPECT_TRUE(group.Go([] {}));
}

TEST(TaskGroup, AThreadThatCannotBeCreatedIsReportedAndNotCounted) {
  int attempts = 0;
  TaskGroup group(1, [&](std::function<void()>) -> Status {
    ++attempts;
    return Fail("Resource temporarily unavailable");
  });
  auto st = group.Go([] { FAIL() << "never runs"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to start task: Resource temporarily unavailable");
  EXPECT_EQ(group.Running(), 0u);
  // The failed start took no slot of the cap and leaves nothing to wait for.
  EXPECT_FALSE(group.Go([] {}).error().message().starts_with("task limit"));
  // Both calls got as far as the starter; had the first failure kept the only slot, the second
  // would have stopped at the cap.
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(group.WaitFor(0ms));
}

TEST(TaskGroup, WaitForGivesUpAtItsDeadline) {
  TaskGroup group;
  Channel<int> release(1);
  ASSERT_TRUE(group.Go([&] { release.Recv(); }));
  EXPECT_FALSE(group.WaitFor(20ms));
  release.Send(1);
  EXPECT_TRUE(group.WaitFor(5s));
}

TEST(TaskGroup, ATaskKnowsItsGroupAndWaitsOnlyForTheOthers) {
  TaskGroup group;
  TaskGroup other;
  EXPECT_FALSE(group.InTask());
  Channel<bool> inside(2);
  Channel<int> release(1);
  ASSERT_TRUE(group.Go([&] { release.Recv(); }));
  ASSERT_TRUE(group.Go([&] {
    inside.Send(group.InTask());
    inside.Send(other.InTask());
    group.Wait();  // would wait for itself forever otherwise
  }));
  EXPECT_TRUE(inside.Recv().value());
  EXPECT_FALSE(inside.Recv().value());
  // Released only after both answers were read, so the first task is still running when the second
  // enters its own Wait.
  release.Send(1);
  group.Wait();
}

TEST(TaskGroup, AClosedGroupRefusesNewTasks) {
  TaskGroup group;
  group.Close();
  auto st = group.Go([] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "task group closed");
}

TEST(TaskGroup, TheGroupMayBeDestroyedByItsOwnTask) {
  // The closure shares ownership of the outer pointer, so the holder it resets stays alive while
  // the group inside is destroyed.
  auto group = std::make_shared<std::unique_ptr<TaskGroup>>(std::make_unique<TaskGroup>());
  Channel<int> done(1);
  ASSERT_TRUE((*group)->Go([group, &done] {
    group->reset();  // the destructor runs here and must not wait for this very task
    done.Send(1);
  }));
  EXPECT_TRUE(done.RecvFor(5s));
}

}  // namespace
}  // namespace norvan
