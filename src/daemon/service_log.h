// The service's daily log: <data root>/Norvan/logs/client.log, renamed at the first start
// of a later day to client-YYYY-MM-DD.log (the date of its last write) and kept 30 days;
// and the console's live view of it for the logs and debug commands. Within a run the file
// also rotates by size, so that no amount of logging fills the disk: the full file is kept
// beside it as client-<local time>.log, a few of those at most.
//
// Threads: all on the caller's thread. watchLogFile blocks SIGINT and SIGTERM while it runs
// and takes them through a signalfd.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "logger/rotating_writer.h"

namespace norvan::daemon {

std::string ServiceLogDir();
std::string ServiceLogPath();

// Rotates and opens client.log and makes it the process logger's output; failures are
// printed and leave the logger where it was. With `redirectStdio` the process's standard
// output and error follow into the file too (a service has no console of its own).
void setupWindowsEventLog(bool redirectStdio);

struct ServiceLogRotation {
  int64_t maxBytes = 10 * 1024 * 1024;
  int maxBackups = 5;
};

// Opens (creating when missing, never through a symbolic link) the service log at `path` as
// a size-rotating writer. With `redirectStdio` the process's standard output and error
// follow into every file it opens.
Result<std::shared_ptr<logger::RotatingFileWriter>> openServiceLogFile(const std::string& path, bool redirectStdio,
                                                                      const ServiceLogRotation& rotation = {});

// Renames `path` to client-<date of last write>.log in `dir` unless it was last written
// today (local time), then removes old rotated files. A missing file is no error.
// Errors: "failed to stat log file: %v", "failed to rotate log file: %v".
Status rotateLogFile(const std::string& dir, const std::string& path);

// Removes files named client-*.log in `dir` last written before now minus `days` days.
void cleanupOldLogFiles(const std::string& dir, int days);

struct WatchOptions {
  int openTries = 30;
  Duration interval = std::chrono::milliseconds(500);
  std::size_t chunk = 4096;
};

// Shows what is appended to client.log until SIGINT or SIGTERM; then, when `stopService` is
// given, stops the service. Errors: "failed to create log directory: %v", "failed to open
// log file after waiting: %v", "failed to seek to end of file: %v", "error reopening log
// file: %v".
Status watchLogFile(const std::function<Status()>& stopService, const WatchOptions& options = {});

}  // namespace norvan::daemon
