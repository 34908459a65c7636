// The user's request to stop a console command that waits (Ctrl+C, or a termination request
// from the system): SIGINT and SIGTERM on Linux, the console control events on Windows. While
// a StopSignals lives, those requests are held for WaitFor instead of ending the process.
#pragma once

#include <memory>

#include "base/clock.h"

namespace norvan::daemon {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `d` for a stop request; true when one came.
  bool WaitFor(Duration d);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvan::daemon
