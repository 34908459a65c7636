// Running a helper program (such as systemctl) and collecting what it printed, or starting
// one that lives on by itself. No shell is involved: the arguments reach the program as they
// are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Starts argv[0] (searched on the search path when it holds no directory) without waiting
// for it: detached from this process (its own session on Linux, no console window on
// Windows), its standard streams on the null device, never a zombie of ours. Returns its
// process id; a program that cannot be started is an error ("exec <name>: <reason>").
Result<int> StartDetached(const std::vector<std::string>& argv);

// The path of the executable `name` on the search path (PATH; on Windows also with the
// PATHEXT extensions), or empty text when there is none.
std::string LookPath(std::string_view name);

}  // namespace norvan::platform
