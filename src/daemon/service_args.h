// The daemon arguments of the last start or debug command, kept in
// <data root>/Norvan/service_args.json (a JSON array of texts, readable by root only since it
// may hold the client secret), so that a start without parameters runs with them again.
// Every argument list that is printed or logged goes through RedactArgs first.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvan::daemon {

std::string getServiceArgsPath();

// Errors: "failed to create config directory: %v", "failed to marshal service args: %v",
// "failed to write service args: %v".
Status saveServiceArgs(const std::vector<std::string>& args);
// A missing file is an empty list. Errors: "failed to read service args: %v",
// "failed to unmarshal service args: %v".
Result<std::vector<std::string>> loadServiceArgs();

// The values of -secret/--secret and -user-token/--user-token (the next argument, or the part
// after "=") replaced by ***REDACTED***.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

}  // namespace norvan::daemon
