// Linux backend of LocalStream: a non-blocking Unix-domain stream socket, waited on with
// poll until the deadline.
#include "desktop/core/local_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace norvan::desktop {

// The path is kept after the dial only to name the endpoint in the errors of WriteAll and Read.
struct LocalStream::Impl {
  UniqueFd fd;
  std::string path;
};

namespace {

// Waits until `fd` is ready for `events`; a Timeout error when the deadline passes first.
Status waitReady(int fd, short events, MonoTime deadline, std::string_view op) {
  while (true) {
    // Rounded down to whole milliseconds: with 0.6 ms left the count is 0 and the wait is already
    // a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now()).count();
    if (left <= 0) return Fail(Error(fmt::format("{}: i/o timeout", op), ErrorKind::Timeout));
    pollfd p{fd, events, 0};
    // The cap keeps the value within poll's int. A poll that ends after 60 s with nothing ready
    // returns 0, and the loop goes round with the time left computed anew.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(op, errno));
    // poll also returns for a hang-up or socket error; the caller's next system call then reports
    // what happened.
    if (n > 0) return {};
  }
}

}  // namespace

// The constructor, moves and destructor are defined here because Impl is incomplete in the header
// and unique_ptr needs the whole type to delete it.
LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

Result<LocalStream> LocalStream::Dial(const std::string& path, MonoTime deadline) {
  std::string op = fmt::format("dial unix {}: connect", path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed structure supplies: with
  // Linux's 108-byte sun_path, 107 bytes is the longest accepted.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) return Fail(Error(op + ": invalid argument"));
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Non-blocking mode makes send and recv return EAGAIN instead of sleeping, so that all waiting
  // happens in waitReady under the deadline. Close-on-exec keeps the socket out of helper
  // programs.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError(op, errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // A full listen queue answers EAGAIN on Unix sockets: wait for room like a TCP connect.
    if (errno != EAGAIN && errno != EINPROGRESS) return Fail(ErrnoError(op, errno));
    if (auto st = waitReady(fd.get(), POLLOUT, deadline, op); !st) return Fail(st.error());
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(ErrnoError(op, err));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->path = path;
  return LocalStream(std::move(impl));
}

Status LocalStream::WriteAll(std::string_view data, MonoTime deadline) {
  std::string op = fmt::format("write unix {}", impl_->path);
  while (!data.empty()) {
    // The send is tried before any wait, so the deadline counts only once the socket buffer is
    // full. MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(impl_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError(op, errno));
    if (auto st = waitReady(impl_->fd.get(), POLLOUT, deadline, op); !st) return st;
  }
  return {};
}

Result<std::size_t> LocalStream::Read(std::span<char> buf, MonoTime deadline) {
  std::string op = fmt::format("read unix {}", impl_->path);
  while (true) {
    ssize_t n = ::recv(impl_->fd.get(), buf.data(), buf.size(), 0);
    // Zero means the peer has closed, but an empty `buf` gives 0 as well, so callers must pass
    // room for at least one byte.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(ErrnoError(op, errno));
    if (auto st = waitReady(impl_->fd.get(), POLLIN, deadline, op); !st) return Fail(st.error());
  }
}

}  // namespace norvan::desktop
