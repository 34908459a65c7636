// Running a helper program (such as systemctl) and collecting what it printed. No shell is
// involved: the arguments reach the program as they are.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvan::platform {

struct ProcessResult {
  int exitCode = -1;     // -1 when ended by a signal
  std::string output;    // standard output and standard error together
};

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv);

}  // namespace norvan::platform
