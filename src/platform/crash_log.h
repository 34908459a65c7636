// The last word of a process that dies from a fatal signal (Linux: SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) or an unhandled exception (Windows): one line in the
// service log naming it, written before the process goes. The handler uses only calls that
// are safe at that moment (no allocation, no locks, no formatting by the C library), and the
// process then dies exactly as it would have, so that the service manager sees the failure
// and restarts the service.
//
// Threads: InstallCrashLog from any thread, normally once at start; the handler runs on the
// thread that failed. A thread that overflows its stack dies without the line (the handler
// would need a stack of its own on that thread), and the service manager's restart note is
// then the only record.
#pragma once

#include <string>

#include "base/error.h"

namespace norvan::platform {

// Opens `logPath` for appending (kept open for the life of the process; a second call
// switches files) and installs the handlers. The line also goes to standard error unless that
// is the same file. Errors: "open <path>: <reason>".
Status InstallCrashLog(const std::string& logPath);

// The line the handler writes for a signal sent by `senderPid` (0: raised by a fault, at
// `address`), at `unixSeconds` shifted by `utcOffsetSeconds`: "FATAL: 2024/03/09 07:05:01
// Fatal signal SIGSEGV (Segmentation fault) at address 0x10, the process ends".
// Exposed for tests; the handler builds the same text without allocating.
std::string CrashLine(int signalOrCode, long senderPid, unsigned long long address, long long unixSeconds,
                      long long utcOffsetSeconds);

}  // namespace norvan::platform
