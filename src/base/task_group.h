// Short tasks on threads of their own, counted so that their owner can wait for them: a
// component starts work with Go (a forwarded DNS query, a handler's follow-up, a connect
// attempt) and waits for what is still running when it shuts down. Long-lived loops are
// std::jthreads owned by their component instead.
//
// A group may be capped: Go then refuses a task while the cap is reached, so work started per
// request cannot grow without bound. A thread that cannot be created is reported as an error
// and not counted. After Close the group refuses new tasks, so a shutdown that waits cannot
// be overtaken by a task started behind its back.
//
// A task's function (with whatever it captured) is destroyed before the task counts itself
// out, so a waiter may release what the task used as soon as Wait returns. Tasks must not
// throw. The group's state is shared with its tasks, so the group itself may be destroyed
// from inside one of them.
//
// Threads: any. Wait, WaitFor and the destructor called from inside one of the group's tasks
// wait for the other tasks only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"

namespace norvan {

class TaskGroup {
 public:
  // Starts fn on a new thread, or fails with the reason the thread could not be created.
  using ThreadStarter = std::function<Status(std::function<void()>)>;

  // maxTasks 0: no cap.
  explicit TaskGroup(std::size_t maxTasks = 0);
  // A seam for tests: how threads are created.
  TaskGroup(std::size_t maxTasks, ThreadStarter starter);
  // Closes the group and waits for its tasks.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Errors: "task group closed", "task limit reached (%d running)", "failed to start task:
  // <cause>".
  Status Go(std::function<void()> fn);
  // Refuses new tasks from now on; running ones go on.
  void Close();
  void Wait();
  // True when the tasks ended within d.
  bool WaitFor(Duration d);
  // Tasks running now.
  std::size_t Running() const;
  // True on a thread that runs one of this group's tasks.
  bool InTask() const;

  // Starts fn on a detached std::thread.
  static Status StartDetachedThread(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvan
