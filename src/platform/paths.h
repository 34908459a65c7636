// Where the daemon keeps its files. The data root is PROGRAMDATA when it is set (as on
// Windows, and so that tests and containers can move everything), else /var/lib.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvan::platform {

// PROGRAMDATA, or /var/lib when it is unset or empty.
std::string DataRoot();
// The same for a given value of PROGRAMDATA.
std::string DataRootFrom(std::string_view programData);
// DataRoot()/Norvan.
std::string NorvanDataDir();

// Creates `dir` and its missing parents (mode 0755 before the umask); error
// "mkdir <path>: <reason>".
Status MakeDirs(const std::string& dir);

// Replaces `path` with `data` so that readers see the old or the new content, never a part:
// a temporary file beside it (created with `mode`) is written, synced and renamed over the
// target (a symbolic link is followed, the link itself stays). The mode is enforced also when
// the file existed. Errors name `path` ("open <path>: permission denied").
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// The whole file; kind NotFound when it does not exist ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// Absolute path of the running program.
Result<std::string> ExecutablePath();

}  // namespace norvan::platform
