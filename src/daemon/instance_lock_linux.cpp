/*
 * Takes an exclusive flock on one file and hands back a function that lets it go. The lock belongs
 * to the open descriptor, not to the file's existence, so a file left by an earlier run blocks
 * nobody.
 */
#include "daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/unique_fd.h"
#include "platform/paths.h"

namespace norvan::daemon {

namespace {
// "Global\Name" -> "Name.lock": the namespace prefix has no meaning for a file.
std::string lockFileName() {
  std::string name = kInstanceMutexName;
  auto slash = name.rfind('\\');
  return name.substr(slash == std::string::npos ? 0 : slash + 1) + ".lock";
}
}  // namespace

std::string InstanceLockFile() {
  const char* programData = std::getenv("PROGRAMDATA");
  // An empty PROGRAMDATA counts as unset. Two daemons exclude each other only when both arrive at
  // the same path here.
  if ((programData == nullptr || *programData == '\0') && ::access("/run", W_OK) == 0) {
    return "/run/" + lockFileName();
  }
  return platform::NorvanDataDir() + "/" + lockFileName();
}

Result<ReleaseFunc> acquireInstanceLock(const std::string& /*lockPath*/) {
  std::string file = InstanceLockFile();
  auto dir = file.substr(0, file.rfind('/'));
  if (auto st = platform::MakeDirs(dir); !st) return Failf("failed to create mutex: {}", st.error());
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would prolong the
  // lock. O_NOFOLLOW fails the open if the file name is a symlink.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Failf("failed to create mutex: {}", ErrnoError("open " + file, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail("instance mutex already held by another process");
    return Failf("failed to create mutex: {}", ErrnoError("flock " + file, errno));
  }
  // std::function needs a copyable target, so the descriptor sits behind a shared_ptr that all
  // copies of the release function share.
  auto held = std::make_shared<UniqueFd>(std::move(fd));
  return ReleaseFunc([held] { held->reset(); });
}

}  // namespace norvan::daemon
