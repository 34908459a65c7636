// Unix-domain socket backend of the local endpoints.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "logger/logger.h"

namespace norvan::platform {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Refuses a path that leaves no room for a NUL: Linux has 108 bytes in sun_path, so 107 characters
// fit. The zeroed struct supplies that NUL. An empty path is refused as well, since it would name
// an abstract socket rather than a file.
Result<sockaddr_un> socketAddress(const std::string& path, std::string_view op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(ErrnoError(fmt::format("{} unix {}", op, path), ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<UniqueFd> newStreamSocket(std::string_view op, const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError(fmt::format("{} unix {}: socket", op, path), errno));
  return fd;
}

// True when a process accepts connections on the socket file at `addr`.
bool socketIsServed(const sockaddr_un& addr) {
  // Non-blocking, so a server with a full backlog answers with an error at once instead of holding
  // up the probe.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return true;  // cannot tell: leave the file alone
  int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // Only a refused connection shows that nobody listens. Other errors, such as a full backlog or
  // missing permission, count as served, so the file stays.
  return rc == 0 || errno != ECONNREFUSED;
}

// Removes a socket file that no process serves any more.
bool removeStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link to a socket fails the type test and is left
  // alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (socketIsServed(addr)) return false;
  if (::unlink(path.c_str()) != 0) return false;
  logger::Debug("Removed stale socket file {}", path);
  return true;
}

}  // namespace

bool RemoveStaleLocalSocket(const std::string& path) {
  auto addr = socketAddress(path, "dial");
  return addr && removeStaleSocket(path, *addr);
}

std::string LocalSocketPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // "\\.\pipe\norvan" and "norvan" both become "/var/run/norvan.sock".
  if (name.starts_with(kPipePrefix)) name.remove_prefix(kPipePrefix.size());
  return fmt::format("/var/run/{}.sock", name);
}

Result<LocalSocketListener> LocalSocketListener::Listen(const std::string& path, int backlog) {
  auto addr = socketAddress(path, "listen");
  if (!addr) return Fail(addr.error());
  auto fd = newStreamSocket("listen", path);
  if (!fd) return Fail(fd.error());
  // bind fails if the file exists, so a stale one has to go first. The result is not needed:
  // whatever is still at the path makes bind report the error.
  removeStaleSocket(path, *addr);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Fail(ErrnoError(fmt::format("listen unix {}: bind", path), errno));
  }
  // Every local user may connect: the umask must not narrow that.
  if (::chmod(path.c_str(), 0666) != 0) {
    // Saved before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return Fail(ErrnoError(fmt::format("listen unix {}: chmod", path), err));
  }
  struct stat st{};
  // The device and inode read here identify the file for RemoveFile later. Listening starts only
  // after chmod, so no client connects before the final mode is set.
  if (::lstat(path.c_str(), &st) != 0 || ::listen(fd->get(), backlog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(ErrnoError(fmt::format("listen unix {}: listen", path), err));
  }
  return LocalSocketListener(std::move(*fd), path, st.st_dev, st.st_ino);
}

// Ownership of the file moves along with the path; otherwise the destructor of the emptied object
// would still try to unlink it.
LocalSocketListener::LocalSocketListener(LocalSocketListener&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_),
      owned_(std::exchange(other.owned_, false)) {}

LocalSocketListener& LocalSocketListener::operator=(LocalSocketListener&& other) noexcept {
  if (this != &other) {
    // Must come before the assignments, while path_, dev_ and ino_ still describe the file this
    // object is giving up.
    RemoveFile();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void LocalSocketListener::RemoveFile() {
  // Clearing owned_ first makes a second call do nothing, so the destructor may follow an explicit
  // RemoveFile.
  if (!std::exchange(owned_, false)) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Result<UniqueFd> DialLocal(const std::string& path) {
  auto addr = socketAddress(path, "dial");
  if (!addr) return Fail(addr.error());
  auto fd = newStreamSocket("dial", path);
  if (!fd) return Fail(fd.error());
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Fail(ErrnoError(fmt::format("dial unix {}: connect", path), errno));
  }
  return std::move(*fd);
}

}  // namespace norvan::platform
