// The machine-wide single-instance lock of daemons that serve the local API. On Linux it is
// an exclusive flock on a file named after the global mutex, in /run (or in the data root when
// /run is not writable, or when PROGRAMDATA moves the machine's state, so that separate
// installations such as tests and containers do not block each other). Not /run/lock: any
// user may create files there, and so could hold the lock and keep the daemon from starting.
// The lock is held until the release function runs or the process ends.
// On Windows it is the global named mutex itself, held through its handle.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace norvan::daemon {

inline constexpr const char* kInstanceMutexName = "Global\\RiruvaRedozuRovazaDider";

using ReleaseFunc = std::function<void()>;

// `lockPath` only names the lock in the caller's messages. Errors: "failed to create mutex:
// %v", "instance mutex already held by another process".
Result<ReleaseFunc> acquireInstanceLock(const std::string& lockPath);

// The file that carries the lock (on Windows: the mutex's name).
std::string InstanceLockFile();

}  // namespace norvan::daemon
