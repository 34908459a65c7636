/*
 * Runs the UDP socket on Linux system calls. Reads first take whatever is queued without blocking
 * and sleep in poll only when nothing is there, watching the socket, the close eventfd and the
 * caller's own interrupt together. Sends pack runs of equal-sized buffers into segmented messages
 * and fall back to one buffer per message when the kernel refuses. Reads and sends hold a use
 * count from acquire() to release(), and Close sets its flag, wakes the pollers and waits for that
 * count to reach zero before it closes the descriptor.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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

// Most datagrams (and segments) one call moves; bounds the stack arrays of the batch calls.
constexpr std::size_t kMaxBatch = 128;
// A segmented send stays within one IP packet and the kernel's segment limit.
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kMaxSegments = 64;
// Large socket buffers keep bursts from being dropped while the engine is busy.
constexpr int kSocketBufferSize = 7 << 20;
// The two control sizes differ because the kernel takes the segment size of a send as a uint16_t
// but reports that of a coalesced receive as an int.
constexpr std::size_t kSegmentControlSize = CMSG_SPACE(sizeof(uint16_t));
constexpr std::size_t kGroControlSize = CMSG_SPACE(sizeof(int));

Error socketError(std::string_view op, int err) { return ErrnoError(op, err); }

// EINTR counts as "nothing yet", so a read cut short by a signal goes back to waiting instead of
// failing.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The segment size the kernel reports for a coalesced datagram, or 0.
std::size_t groSegment(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

AddrPort addrPortOf(const sockaddr_storage& ss) {
  auto [ip, port] = IPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  return AddrPort{ip, port};
}

}  // namespace

struct ReadInterrupt::Native {
  int fd;  // an eventfd; -1 when none could be made (then only the flag is left)
};

struct UDPConn::Native {
  int fd;  // -1 once closed
};

ReadInterrupt::ReadInterrupt() : native_(new Native{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}) {}

ReadInterrupt::~ReadInterrupt() {
  if (native_->fd >= 0) ::close(native_->fd);
}

void ReadInterrupt::Fire() {
  // Only the first call writes to the eventfd. The flag is set before the write, so a reader woken
  // by the descriptor finds Fired() true.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  // Never read back: the descriptor stays readable so every later poll returns at once.
  (void)!::write(native_->fd, &one, sizeof(one));
}

ReadState::ReadState() : arena_(kBuffers * kBufferSize) {}

UDPConn::UDPConn(std::unique_ptr<Native> native, bool v6, AddrPort local)
    : native_(std::move(native)), v6_(v6), local_(local) {}

// After an explicit Close this second call returns at once with an error, which is ignored; the
// descriptor is not closed twice.
UDPConn::~UDPConn() { (void)Close(); }

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const AddrPort& local) {
  bool v6 = local.addr.Is6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(socketError("socket", errno));
  if (v6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  // Best effort: the kernel may cap the size, and a failure leaves the default buffers in place.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = kSocketBufferSize;
    ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
  }
  IPAddr addr = local.addr.IsValid() ? local.addr : IPAddr::V4(0, 0, 0, 0);
  sockaddr_storage ss{};
  socklen_t len = addr.ToSockaddr(local.port, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error(fmt::format("listen udp {}: {}", AddrPort{addr, local.port}.ToString(),
                                  socketError("bind", err).message()),
                      ErrnoError("bind", err)));
  }
  // With port 0 the kernel picks the port, so the local address is read back from the socket
  // rather than copied from the argument.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  return std::unique_ptr<UDPConn>(new UDPConn(std::unique_ptr<Native>(new Native{fd}), v6, addrPortOf(bound)));
}

bool UDPConn::EnableReceiveCoalescing() {
  if (!acquire()) return false;
  int one = 1;
  if (::setsockopt(native_->fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0) gro_ = true;
  release();
  // Reports the socket's state, not this call's outcome: it stays true if an earlier call turned
  // coalescing on.
  return gro_;
}


// Success means only that the wait ended, not that a datagram is there: a signal, a close or an
// interrupt also ends poll without an error. Callers must loop, trying the receive again and then
// calling this again, where the two checks at the top turn a close or an interrupt into its error.
Status UDPConn::waitReadable(const ReadInterrupt* interrupt) {
  if (closed_.load()) return Fail(ErrClosed());
  if (interrupt && interrupt->Fired()) return Fail(Error("read interrupted", ErrorKind::Canceled));
  // poll skips entries with a negative descriptor, so a missing interrupt needs no separate case.
  pollfd fds[3] = {{native_->fd, POLLIN, 0}, {closing_.native_->fd, POLLIN, 0}, {interrupt ? interrupt->native_->fd : -1, POLLIN, 0}};
  if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Fail(socketError("poll", errno));
  return {};
}

Result<int> UDPConn::ReadBatch(std::span<Message> msgs, const ReadInterrupt* interrupt, ReadState* state) {
  if (msgs.empty()) return 0;
  if (!acquire()) return Fail(ErrClosed());
  Result<int> result = 0;
  if (state) {
    result = readCoalesced(msgs, interrupt, *state);
  } else if (gro_) {
    // A plain read would return several coalesced datagrams as one, with nothing to tell where
    // each ends.
    result = Fail("udp: a coalescing socket needs a read state");
  } else {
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
    for (;;) {
      // Take what is queued without blocking; sleep in poll only when the queue is empty,
      // so that a close or an interrupt can end the wait.
      int got = ::recvmmsg(native_->fd, hdrs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
          msgs[i].size = static_cast<int>(std::min<std::size_t>(hdrs[i].msg_len, msgs[i].buf.size()));
          msgs[i].from = addrPortOf(from[i]);
        }
        result = got;
        break;
      }
      if (got < 0 && !wouldBlock(errno)) {
        result = Fail(closed_.load() ? ErrClosed() : socketError("read udp", errno));
        break;
      }
      if (auto st = waitReadable(interrupt); !st) {
        result = Fail(st.error());
        break;
      }
    }
  }
  release();
  return result;
}

// Serves leftovers first and receives only when there are none, since a receive overwrites the
// arena from its first buffer. ReadBatch has already turned away an empty msgs, so a drain of 0
// means that nothing is pending and count_ is back at 0; one receive then adds at most kBuffers
// entries.
Result<int> UDPConn::readCoalesced(std::span<Message> msgs, const ReadInterrupt* interrupt, ReadState& st) {
  // Hands out the segments waiting in the state, in order, as far as the caller has room.
  auto drain = [&] {
    std::size_t filled = 0;
    while (filled < msgs.size() && st.next_ < st.count_) {
      auto& p = st.pending_[st.next_];
      if (p.length == 0) {  // an empty datagram is still one
        msgs[filled].size = 0;
        msgs[filled].from = p.from;
        ++filled;
        ++st.next_;
        continue;
      }
      // The last segment may be short: 3000 bytes with segment 1200 go out as 1200, 1200 and 600.
      std::size_t take = std::min(p.segment, p.length - p.offset);
      const uint8_t* src = st.arena_.data() + p.buffer * ReadState::kBufferSize + p.offset;
      std::size_t copied = std::min(take, msgs[filled].buf.size());
      if (copied > 0) std::memcpy(msgs[filled].buf.data(), src, copied);
      msgs[filled].size = static_cast<int>(copied);
      msgs[filled].from = p.from;
      ++filled;
      // Advances by the whole segment even when the caller's buffer took less, so the cut-off tail
      // is dropped and the next message still starts on a datagram boundary.
      p.offset += take;
      if (p.offset >= p.length) ++st.next_;
    }
    if (st.next_ == st.count_) st.next_ = st.count_ = 0;
    return static_cast<int>(filled);
  };
  if (int n = drain(); n > 0) return n;

  mmsghdr hdrs[ReadState::kBuffers];
  iovec iovs[ReadState::kBuffers];
  sockaddr_storage from[ReadState::kBuffers];
  alignas(cmsghdr) uint8_t control[ReadState::kBuffers][kGroControlSize];
  for (;;) {
    // Rebuilt before each attempt, because recvmmsg writes the name and control lengths back into
    // the headers.
    for (std::size_t i = 0; i < ReadState::kBuffers; ++i) {
      iovs[i] = iovec{st.arena_.data() + i * ReadState::kBufferSize, ReadState::kBufferSize};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_name = &from[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_control = control[i];
      hdrs[i].msg_hdr.msg_controllen = kGroControlSize;
    }
    int got = ::recvmmsg(native_->fd, hdrs, ReadState::kBuffers, MSG_DONTWAIT, nullptr);
    if (got > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        std::size_t length = hdrs[i].msg_len;
        std::size_t segment = groSegment(hdrs[i].msg_hdr);
        // Without a reported size the whole buffer is one datagram. An empty datagram gets segment
        // 0 here, which drain handles as its own case.
        if (segment == 0 || segment > length) segment = length;
        st.pending_[st.count_++] = {i, length, segment, 0, addrPortOf(from[i])};
      }
      return drain();
    }
    if (got < 0 && !wouldBlock(errno)) return Fail(closed_.load() ? ErrClosed() : socketError("read udp", errno));
    if (auto s = waitReadable(interrupt); !s) return Fail(s.error());
  }
}

Status UDPConn::WriteBatchTo(std::span<const std::span<const uint8_t>> bufs, const AddrPort& to) {
  if (bufs.empty()) return {};
  auto dst = sendAddress(to);
  if (!dst) return Fail(dst.error());
  sockaddr_storage ss{};
  socklen_t len = dst->ToSockaddr(to.port, &ss);
  // Taken after the address checks, so the returns above need no release(); from here on, every
  // path must reach the one at the end.
  if (!acquire()) return Fail(ErrClosed());

  mmsghdr hdrs[kMaxBatch];
  iovec iovs[kMaxBatch];
  alignas(cmsghdr) uint8_t control[kMaxBatch][kSegmentControlSize];
  std::size_t groupStart[kMaxBatch];
  Status result;
  std::size_t sent = 0;  // buffers sent so far
  while (sent < bufs.size()) {
    // Messages: each a run of equal-sized buffers (the last may be shorter) sent as one
    // segmented datagram when offload is on, else one buffer each.
    const bool gso = gso_.load(std::memory_order_relaxed);
    std::size_t nmsg = 0, niov = 0, i = sent;
    while (i < bufs.size() && nmsg < kMaxBatch && niov < kMaxBatch) {
      const std::size_t segment = bufs[i].size();
      std::size_t j = i + 1, total = segment;
      // The test on bufs[j - 1] ends a run after its first shorter buffer, since only the last
      // segment may be short. Sizes 1200, 1200, 500, 1200 give one message of three buffers and
      // one of a single buffer. With 1200-byte buffers the byte limit stops a run at 54 (64800
      // bytes), before the limit of 64 segments is reached. Empty buffers always travel alone.
      while (gso && j < bufs.size() && niov + (j - i) < kMaxBatch && j - i < kMaxSegments && segment > 0 &&
             bufs[j - 1].size() == segment && bufs[j].size() <= segment && bufs[j].size() > 0 &&
             total + bufs[j].size() <= kMaxSegmentedBytes) {
        total += bufs[j].size();
        ++j;
      }
      for (std::size_t k = i; k < j; ++k) iovs[niov + (k - i)] = iovec{const_cast<uint8_t*>(bufs[k].data()), bufs[k].size()};
      hdrs[nmsg] = mmsghdr{};
      msghdr& h = hdrs[nmsg].msg_hdr;
      h.msg_name = &ss;
      h.msg_namelen = len;
      h.msg_iov = &iovs[niov];
      h.msg_iovlen = j - i;
      // A lone buffer goes out as a plain datagram, without the segment option.
      if (j - i > 1) {
        auto* c = reinterpret_cast<cmsghdr*>(control[nmsg]);
        std::memset(control[nmsg], 0, kSegmentControlSize);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The cast cannot lose bits: a run of two or more buffers totals at most
        // kMaxSegmentedBytes, which is below 65536.
        uint16_t seg = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
        h.msg_control = control[nmsg];
        h.msg_controllen = kSegmentControlSize;
      }
      // Maps a message back to its first buffer, because sendmmsg counts messages while sent
      // counts buffers.
      groupStart[nmsg] = i;
      niov += j - i;
      ++nmsg;
      i = j;
    }
    int done = ::sendmmsg(native_->fd, hdrs, static_cast<unsigned>(nmsg), 0);
    // sendmmsg fails as a whole only when its first message fails; a later failure just shortens
    // the count. The next round then begins with the message that failed, and its error shows up
    // here, which is why only hdrs[0] is examined.
    if (done < 0) {
      int err = errno;
      if (err == EINTR) continue;
      bool segmented = hdrs[0].msg_hdr.msg_iovlen > 1;
      if (segmented && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
        gso_ = false;  // this path cannot offload: one datagram per message from now on
        // sent has not moved, so the same buffers are grouped again, now one per message, and none
        // is skipped or sent twice.
        continue;
      }
      result = Fail(closed_.load() ? ErrClosed() : socketError(fmt::format("write udp {}", to.ToString()), err));
      break;
    }
    // Messages sent in full; the next round starts with the first one that was not.
    sent = static_cast<std::size_t>(done) < nmsg ? groupStart[done] : i;
  }
  release();
  return result;
}

Status UDPConn::Close() {
  // The flag must be set before the wait. acquire() counts itself first and then checks the flag,
  // so a racing call either sees the close and backs out or is counted and waited for. Closing the
  // descriptor earlier could let a call in flight use a number the system has already given to
  // another file.
  if (closed_.exchange(true)) return Fail(ErrClosed());
  closing_.Fire();
  waitUntilUnused();
  int fd = native_->fd;
  native_->fd = -1;
  if (::close(fd) != 0) return Fail(socketError("close", errno));
  return {};
}

}  // namespace norvan
