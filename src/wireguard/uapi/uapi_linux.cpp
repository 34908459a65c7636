/*
 * Accepts clients of a Unix socket and runs the request loop for each on its own thread.
 * Listener::Listen publishes the socket under its final name, Accept hands out connected
 * descriptors, and Server::acceptLoop duplicates each one: the thread serves and closes the
 * duplicate, while the list keeps the original for shutdown and join. Both classes guard a closed_
 * flag with their own mutex, and Server::Close relies on a fixed order of waking, joining and
 * closing.
 */
#include "wireguard/uapi/uapi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wireguard/crypto/crypto.h"
#include "wireguard/uapi/protocol.h"

namespace norvan::wg::uapi {
namespace {

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The address needs a terminating NUL, which the zeroed struct supplies, so a path that fills
  // all of sun_path is refused: with its 108 bytes, 107 characters fit.
  if (path.size() >= sizeof sa.sun_path) return Failf("socket path too long: {}", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// True when something answers on the socket path.
bool inUse(const std::string& path) {
  auto sa = unixAddress(path);
  if (!sa) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) == 0;
  close(fd);
  return live;
}

// A connected Unix socket as the protocol's byte stream.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  std::size_t Read(char* buf, std::size_t size) override {
    ssize_t n;
    do {
      n = read(fd_, buf, size);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool WriteAll(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that could
      // end the process; after a short send the loop goes on with the rest.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

struct Listener::Native {
  int fd;    // the listening socket
  int wake;  // an eventfd that Close makes readable, ending Accept's poll
};

struct Server::Native {};

Result<std::string> SocketPath(std::string_view name, std::string_view directory) {
  // Linux interface names hold at most 15 characters. The explicit length of 2 keeps the NUL in
  // the searched set, which would otherwise end at the slash.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." ||
      name.find_first_of("/\0", 0, 2) != std::string_view::npos) {
    return Failf("invalid interface name {}", name);
  }
  return fmt::format("{}/{}.sock", directory, name);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view interfaceName, std::string_view directory) {
  auto path = SocketPath(interfaceName, directory);
  if (!path) return Fail(path.error());
  std::string dir(directory);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + dir, errno));
  if (inUse(*path)) return Failf("UAPI socket {} is in use by another process", *path);

  // Bind under a private name, restrict it, then move it into place: the socket is never
  // reachable with looser permissions.
  std::string temp = fmt::format("{}/.{}.{:08x}", dir, interfaceName, crypto::RandomUint32());
  auto sa = unixAddress(temp);
  if (!sa) return Fail(sa.error());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  auto fail = [&](const char* op) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    close(fd);
    unlink(temp.c_str());
    return Fail(ErrnoError(op, err));
  };
  if (bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) return fail("bind");
  if (chmod(temp.c_str(), 0600) != 0) return fail("chmod");
  if (listen(fd, 16) != 0) return fail("listen");
  // rename replaces a stale socket file in one step, and the bound socket stays reachable under
  // the new name.
  if (rename(temp.c_str(), path->c_str()) != 0) return fail("rename");
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // The socket has already left its temporary name, so the final path is removed here.
    unlink(path->c_str());
    temp.clear();
    return fail("eventfd");
  }
  return std::unique_ptr<Listener>(new Listener(std::unique_ptr<Native>(new Native{fd, wake}), *path));
}

// On success the listener owns fd and closes it in its destructor; on failure fd stays open with
// the caller.
Result<std::unique_ptr<Listener>> Listener::FromFD(int fd) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(ErrnoError("eventfd", errno));
  return std::unique_ptr<Listener>(new Listener(std::unique_ptr<Native>(new Native{fd, wake}), ""));
}

Listener::Listener(std::unique_ptr<Native> native, std::string path)
    : native_(std::move(native)), path_(std::move(path)) {}

Listener::~Listener() {
  Close();
  close(native_->fd);
  close(native_->wake);
}

Result<int> Listener::Accept() {
  for (;;) {
    pollfd fds[2] = {{native_->fd, POLLIN, 0}, {native_->wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    {
      std::lock_guard lock(mu_);
      // The eventfd is never read, so once Close has written to it every later poll returns at
      // once and ends here, even when a client is waiting too.
      if (closed_) return Fail(ErrClosed());
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept4(native_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return Fail(ErrnoError("accept", errno));
  }
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!write(native_->wake, &one, sizeof one);
  if (!path_.empty()) unlink(path_.c_str());
}

void ServeConnection(IpcDevice& device, int fd) {
  FdStream stream(fd);
  ServeRequests(device, stream);
  shutdown(fd, SHUT_RDWR);  // the client sees the end even while a duplicate stays open
  close(fd);
}

Server::Server(IpcDevice& device, std::unique_ptr<Listener> listener, logger::WireGuardLogger log)
    : device_(device), listener_(std::move(listener)), log_(std::move(log)) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() { Close(); }

void Server::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (!conn.error().Is(ErrorKind::Closed)) log_.Errorf("UAPI: accept failed: {}", conn.error());
      return;
    }
    std::lock_guard lock(mu_);
    reapLocked();
    // mu_ is held from this test until the connection is listed, so Close either finds it in
    // connections_ or has already set closed_, and it is dropped here.
    int dup = closed_ ? -1 : fcntl(*conn, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      close(*conn);
      if (closed_) return;
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, dup, done] {
      ServeConnection(device_, dup);
      *done = true;
    });
    connections_.push_back(Connection{*conn, std::move(t), std::move(done)});
  }
}

// Needs mu_ held. The join is brief, since setting done is the thread's last step; finished
// threads stay listed until the next accept or Close.
void Server::reapLocked() {
  std::erase_if(connections_, [](Connection& c) {
    if (!*c.done) return false;
    c.thread.join();
    close(c.fd);
    return true;
  });
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& c : connections_) shutdown(c.fd, SHUT_RDWR);  // ends their reads
  }
  listener_->Close();
  // Joined without mu_, which acceptLoop may need before it can return; afterwards nothing can add
  // to connections_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Connection> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    c.thread.join();
    close(c.fd);
  }
}

}  // namespace norvan::wg::uapi
