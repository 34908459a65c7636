// An exclusive lock on a file that lives as long as its holder: released when the holder
// lets go of it or when the process ends in any way (a crash included), so that a lock found
// free means its last holder is gone. Linux: flock; Windows: the file opened without sharing.
//
// Threads: a lock object belongs to one owner; any thread may take one.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace norvan::platform {

class FileLock {
 public:
  // Creates `path` when missing (mode 0600) and takes the lock without waiting. Errors:
  // "<path> is locked by another process", "open <path>: <reason>".
  static Result<FileLock> TryLock(const std::string& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  struct Handle;
  explicit FileLock(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

}  // namespace norvan::platform
