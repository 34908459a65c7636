// Delayed calls for the desktop's timed state (the tray's animation): the process's timer
// thread in the program, a fake in tests that runs due calls when its clock is advanced.
//
// Threads: After and Cancel from any thread; calls run on the timer thread (or on the thread
// that advances a fake) and must not block.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace norvan::desktop {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `fn` once after `delay`; the id serves Cancel and is never 0.
  virtual uint64_t After(Duration delay, std::function<void()> fn) = 0;
  // Drops a pending call; a call that is already running finishes.
  virtual void Cancel(uint64_t id) = 0;
};

// The process's timer thread (TimerService).
Scheduler& SystemScheduler();

}  // namespace norvan::desktop
