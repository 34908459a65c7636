// The number of threads of this process, for tests that check that work per request does not
// start threads of its own.
#pragma once

#include <fstream>
#include <string>

namespace norvan::testing {

inline int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace norvan::testing
