#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/udp_conn.h"

namespace norvan {
namespace {

// Most datagrams one call moves; bounds the stack arrays of the batch calls.
constexpr std::size_t kMaxBatch = 128;
// Large socket buffers keep bursts from being dropped while the engine is busy.
constexpr int kSocketBufferSize = 7 << 20;

Error socketError(std::string_view op, int err) { return ErrnoError(op, err); }

}  // namespace

ReadInterrupt::ReadInterrupt() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadInterrupt::~ReadInterrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadInterrupt::Fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  // Never read back: the descriptor stays readable so every later poll returns at once.
  (void)!::write(fd_, &one, sizeof(one));
}

UDPConn::UDPConn(int fd, bool v6, AddrPort local) : fd_(fd), v6_(v6), local_(local) {}

UDPConn::~UDPConn() { (void)Close(); }

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const AddrPort& local) {
  bool v6 = local.addr.Is6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(socketError("socket", errno));
  if (v6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = kSocketBufferSize;
    ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
  }
  IPAddr addr = local.addr.IsValid() ? local.addr : IPAddr::V4(0, 0, 0, 0);
  sockaddr_storage ss{};
  socklen_t len = addr.ToSockaddr(local.port, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error(fmt::format("listen udp {}: {}", AddrPort{addr, local.port}.ToString(),
                                  socketError("bind", err).message()),
                      ErrnoError("bind", err)));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  auto [ip, port] = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&bound));
  return std::unique_ptr<UDPConn>(new UDPConn(fd, v6, AddrPort{ip, port}));
}

bool UDPConn::acquire() {
  users_.fetch_add(1);
  if (closed_.load()) {
    release();
    return false;
  }
  return true;
}

void UDPConn::release() {
  if (users_.fetch_sub(1) == 1) users_.notify_all();
}

Result<int> UDPConn::ReadBatch(std::span<Message> msgs, const ReadInterrupt* interrupt) {
  if (msgs.empty()) return 0;
  if (!acquire()) return Fail(ErrClosed());
  const std::size_t n = std::min(msgs.size(), kMaxBatch);
  mmsghdr hdrs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_storage from[kMaxBatch];
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{msgs[i].buf.data(), msgs[i].buf.size()};
    hdrs[i] = mmsghdr{};
    hdrs[i].msg_hdr.msg_name = &from[i];
    hdrs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  Result<int> result = 0;
  for (;;) {
    // Take what is queued without blocking; sleep in poll only when the queue is empty, so
    // that a close or an interrupt can end the wait.
    int got = ::recvmmsg(fd_, hdrs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        msgs[static_cast<std::size_t>(i)].size = static_cast<int>(
            std::min<std::size_t>(hdrs[i].msg_len, msgs[static_cast<std::size_t>(i)].buf.size()));
        auto [ip, port] = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
        msgs[static_cast<std::size_t>(i)].from = AddrPort{ip, port};
      }
      result = got;
      break;
    }
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result = Fail(socketError("read udp", errno));
      break;
    }
    if (closed_.load()) {
      result = Fail(ErrClosed());
      break;
    }
    if (interrupt && interrupt->Fired()) {
      result = Fail(Error("read interrupted", ErrorKind::Canceled));
      break;
    }
    pollfd fds[3] = {{fd_, POLLIN, 0}, {closing_.fd(), POLLIN, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
      result = Fail(socketError("poll", errno));
      break;
    }
  }
  release();
  return result;
}

Result<int> UDPConn::WriteTo(std::span<const uint8_t> data, const AddrPort& to) {
  std::span<const uint8_t> one[1] = {data};
  if (auto st = WriteBatchTo(one, to); !st) return Fail(st.error());
  return static_cast<int>(data.size());
}

Status UDPConn::WriteBatchTo(std::span<const std::span<const uint8_t>> bufs, const AddrPort& to) {
  if (bufs.empty()) return {};
  // A dual-stack socket reaches IPv4 peers through their mapped form; an IPv4 socket
  // reaches a mapped address as the IPv4 address it stands for.
  IPAddr dst = v6_ ? (to.addr.Is4() ? IPAddr::FromV6Bytes(to.addr.As16().data()) : to.addr) : to.addr.Unmap();
  if (!v6_ && !dst.Is4()) {
    return Fail(Error(fmt::format("write udp {}->{}: address family not supported by protocol", local_.ToString(),
                                  to.ToString())));
  }
  sockaddr_storage ss{};
  socklen_t len = dst.ToSockaddr(to.port, &ss);
  if (!acquire()) return Fail(ErrClosed());
  Status result;
  std::size_t sent = 0;
  while (sent < bufs.size()) {
    const std::size_t n = std::min(bufs.size() - sent, kMaxBatch);
    mmsghdr hdrs[kMaxBatch];
    iovec iovs[kMaxBatch];
    for (std::size_t i = 0; i < n; ++i) {
      const auto& b = bufs[sent + i];
      iovs[i] = iovec{const_cast<uint8_t*>(b.data()), b.size()};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_name = &ss;
      hdrs[i].msg_hdr.msg_namelen = len;
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    int done = ::sendmmsg(fd_, hdrs, static_cast<unsigned>(n), 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      result = Fail(closed_.load() ? ErrClosed() : socketError(fmt::format("write udp {}", to.ToString()), errno));
      break;
    }
    sent += static_cast<std::size_t>(done);
  }
  release();
  return result;
}

Status UDPConn::Close() {
  if (closed_.exchange(true)) return Fail(ErrClosed());
  closing_.Fire();
  for (int n = users_.load(); n != 0; n = users_.load()) users_.wait(n);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(socketError("close", errno));
  return {};
}

}  // namespace norvan
