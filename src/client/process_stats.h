// What the profiling endpoint shows of the running process, read the platform's way
// (/proc/self on Linux, the process and thread APIs on Windows).
#pragma once

#include <cstdint>
#include <string>

namespace norvan::client {

struct ProcessStats {
  int64_t pid = 0;
  int64_t threads = 0;
  int64_t openFiles = 0;  // descriptors on Linux, handles on Windows
  int64_t residentBytes = 0;
  int64_t peakResidentBytes = 0;
  int64_t virtualBytes = 0;
  double cpuUserSeconds = 0;
  double cpuSystemSeconds = 0;
};

ProcessStats ReadProcessStats();

// The operating system's own status text of the process.
std::string ProcessStatusText();

// One line per thread: id, name, state, CPU time.
std::string ThreadListText();

}  // namespace norvan::client
