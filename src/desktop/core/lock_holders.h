// Which processes hold a lock on a given file, read from the kernel's lock table
// (/proc/locks): how the desktop finds a daemon that owns its endpoint but does not answer.
//
// Threads: pure function.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace norvan::desktop {

// The pids of the granted locks (waiters left out) in `procLocks` on the file with device
// `major`:`minor` and inode `inode`; each pid once.
std::vector<int> LockHolders(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode);

}  // namespace norvan::desktop
