/*
 * Keeps a count of running tasks in a State shared by the group and its threads. Go reserves a
 * place under the mutex and starts the thread unlocked; the thread's body gives the place back as
 * its last step and wakes the waiters. A thread-local pointer to the State tells a waiter whether
 * it is itself one of the tasks.
 */
#include "base/task_group.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace norvan {

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  bool closed = false;
  const std::size_t maxTasks;
  const ThreadStarter starter;

  State(std::size_t max, ThreadStarter start) : maxTasks(max), starter(std::move(start)) {}

  // How many tasks a waiter on this thread waits for: itself excluded.
  std::size_t ownShare() const;

  // Returns true once the count is down to the waiter's own share. With three tasks running and
  // one of them waiting, own is 1 and the wait ends when the other two are done.
  bool waitLocked(std::unique_lock<std::mutex>& lock, std::optional<MonoTime> deadline) {
    std::size_t own = ownShare();
    auto done = [&] { return running <= own; };
    if (!deadline) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, *deadline, done);
  }
};

namespace {
// The group whose task the current thread runs.
thread_local const void* currentGroup = nullptr;
}  // namespace

std::size_t TaskGroup::State::ownShare() const { return currentGroup == this ? 1 : 0; }

TaskGroup::TaskGroup(std::size_t maxTasks) : TaskGroup(maxTasks, &TaskGroup::StartDetachedThread) {}

TaskGroup::TaskGroup(std::size_t maxTasks, ThreadStarter starter)
    : state_(std::make_shared<State>(maxTasks, std::move(starter))) {}

TaskGroup::~TaskGroup() {
  Close();
  Wait();
}

Status TaskGroup::StartDetachedThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return Fail(e.what());
  }
  return {};
}

Status TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Fail("task group closed");
    if (state_->maxTasks != 0 && state_->running >= state_->maxTasks) {
      return Failf("task limit reached ({} running)", state_->running);
    }
    // Counted before the thread exists, so that concurrent Go calls cannot pass the cap together
    // and a later Wait sees this task.
    ++state_->running;
  }
  // The thread holds the state, not the group: the group may go while its tasks finish.
  auto body = [state = state_, fn = std::move(fn)]() mutable {
    currentGroup = state.get();
    fn();
    fn = nullptr;  // what the task captured goes before anyone is told it ended
    // Cleared only after fn is gone: a captured object's destructor may destroy the group, whose
    // Wait must still leave this task out.
    currentGroup = nullptr;
    std::lock_guard lock(state->mu);
    --state->running;
    state->cv.notify_all();
  };
  if (auto st = state_->starter(std::move(body)); !st) {
    std::lock_guard lock(state_->mu);
    --state_->running;
    state_->cv.notify_all();
    return Failf("failed to start task: {}", st.error());
  }
  return {};
}

void TaskGroup::Close() {
  std::lock_guard lock(state_->mu);
  // Go checks this flag and counts under the same mutex, so a task is either refused or already
  // visible to a Wait that follows Close.
  state_->closed = true;
}

void TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->waitLocked(lock, std::nullopt);
}

bool TaskGroup::WaitFor(Duration d) {
  std::unique_lock lock(state_->mu);
  return state_->waitLocked(lock, MonoClock::now() + d);
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

bool TaskGroup::InTask() const { return currentGroup == state_.get(); }

}  // namespace norvan
