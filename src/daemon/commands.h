// The console commands of norvan-client: the first argument picks a service-management
// command; anything else (a daemon flag, or nothing) installs the service when needed, saves
// the arguments, starts it and tails its log.
#pragma once

#include <string>
#include <vector>

#include "daemon/service_control.h"

namespace norvan::daemon {

// Runs the command in `args` (the arguments after the program name); returns the exit status.
int RunConsoleCommand(const std::vector<std::string>& args, ServiceControl& control);

std::string HelpText();

}  // namespace norvan::daemon
