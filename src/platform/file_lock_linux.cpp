/*
 * Takes an flock on an opened file and keeps the descriptor in a heap-held Handle, so the lock
 * lasts until that descriptor is closed.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace norvan::platform {

struct FileLock::Handle {
  UniqueFd fd;
};

FileLock::FileLock(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::TryLock(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started from here, which could otherwise hold
  // the lock longer than its owner. O_NOFOLLOW refuses a symbolic link as the last path component.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Failf("{} is locked by another process", path);
    return Fail(ErrnoError("flock " + path, errno));
  }
  return FileLock(std::make_unique<Handle>(Handle{std::move(fd)}));
}

}  // namespace norvan::platform
