// Running a helper program (such as systemctl) and collecting what it printed. No shell is
// involved: the arguments reach the program as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace norvan::platform {

struct ProcessResult {
  int exitCode = -1;     // -1 when ended by a signal
  std::string output;    // standard output and standard error together
};

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv);

// A process as seen once: its id and its start time (clock ticks since boot on Linux, the
// creation time on Windows), so that a recycled id is never taken for it.
struct ProcessIdentity {
  int64_t pid = 0;
  uint64_t startTime = 0;
};
ProcessIdentity CurrentProcess();
// The identity of the running process `pid`, or nullopt when none runs.
std::optional<ProcessIdentity> IdentifyProcess(int64_t pid);
// True while that very process runs (a zombie counts as ended).
bool IsRunning(const ProcessIdentity& process);

}  // namespace norvan::platform
