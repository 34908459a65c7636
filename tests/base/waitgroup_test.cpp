/*
 * Checks that waiting ends when the count of added tasks returns to zero, and that a timed wait
 * reports whether it did.
 */
#include "base/waitgroup.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvan {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsOnceEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts; otherwise Wait could find zero and return too early.
    wg.Add();
    tasks.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(WaitGroup, WaitForTimesOutWhileTasksRun) {
  WaitGroup wg;
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_EQ(wg.Count(), 1);
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace norvan
