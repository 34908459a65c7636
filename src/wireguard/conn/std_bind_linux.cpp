// Linux backend of the standard bind. Where the kernel offers them, UDP segmentation
// offload sends a peer's run of equal-sized datagrams as one (UDP_SEGMENT), and receive
// coalescing (UDP_GRO) hands over a flow's back-to-back datagrams as one that we split
// again: the network stack then handles one buffer where it would handle dozens.
//
// Threads: one receiving thread per socket, senders from any thread. Lock: ioMu_ is shared
// by every receive and send and taken exclusively by Close after shutdown() has woken the
// receivers, so no call ever uses a closed descriptor number.
#include "wireguard/conn/std_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace norvan::wg::conn {
namespace {

constexpr int kBatchSize = 128;
constexpr int kSocketBuffer = 7 << 20;  // bursts of a fast tunnel outrun the default buffers
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));
constexpr std::size_t kMaxSegments = 64;           // UDP_MAX_SEGMENTS of older kernels
constexpr std::size_t kMaxGsoBytes = 65000;        // a coalesced datagram stays one IP packet
constexpr std::size_t kGroBuffers = 8;             // coalesced datagrams per receive call
constexpr std::size_t kGroBufferSize = 1 << 16;

void growBuffers(int fd) {
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The forcing variant needs CAP_NET_ADMIN; the plain one is capped by the sysctl.
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

Result<int> openSocket(int family, uint16_t port, uint16_t* boundPort) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  int one = 1;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  growBuffers(fd);
  sockaddr_storage ss{};
  socklen_t len = IPAddr(family == AF_INET ? IPAddr::V4(0, 0, 0, 0) : *IPAddr::Parse("::")).ToSockaddr(port, &ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    close(fd);
    return Fail(ErrnoError("bind", err));
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).second;
  return fd;
}

// The local address a datagram arrived on, from its packet-info control message.
void sourceFromControl(msghdr& msg, Endpoint& ep) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ep.src = IPAddr::FromV4Bytes(reinterpret_cast<const uint8_t*>(&info.ipi_spec_dst));
      ep.srcIfindex = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ep.src = IPAddr::FromV6Bytes(reinterpret_cast<const uint8_t*>(&info.ipi6_addr));
      ep.srcIfindex = static_cast<int>(info.ipi6_ifindex);
    }
  }
}

// Asks the kernel to send from the endpoint's remembered local address.
std::size_t sourceControl(const Endpoint& ep, bool v6, uint8_t* buf) {
  if (!ep.src.IsValid()) return 0;
  std::memset(buf, 0, kControlSize);
  msghdr m{};
  m.msg_control = buf;
  m.msg_controllen = kControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (v6) {
    if (!ep.src.Is6()) return 0;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, ep.src.data(), 16);
    info.ipi6_ifindex = static_cast<unsigned>(ep.srcIfindex);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof(in6_pktinfo));
  }
  if (!ep.src.Is4()) return 0;
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  std::memcpy(&info.ipi_spec_dst, ep.src.data(), 4);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof(in_pktinfo));
}

// Appends a UDP_SEGMENT control message after `used` bytes of control data.
std::size_t segmentControl(uint8_t* buf, std::size_t used, uint16_t segment) {
  auto* c = reinterpret_cast<cmsghdr*>(buf + used);
  std::memset(c, 0, CMSG_SPACE(sizeof(uint16_t)));
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return used + CMSG_SPACE(sizeof(uint16_t));
}

// The segment size of a coalesced datagram, or 0.
int groSegment(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size;
    }
  }
  return 0;
}

// Coalesced datagrams not yet handed out: a receive call that fills the caller's buffers
// leaves the rest for the next call.
struct GroState {
  std::vector<std::vector<uint8_t>> arena = std::vector<std::vector<uint8_t>>(kGroBuffers, std::vector<uint8_t>(kGroBufferSize));
  struct Pending {
    std::size_t buffer, offset, length, segment;
    Endpoint ep;
  };
  std::vector<Pending> pending;
  std::size_t next = 0;  // first pending entry not fully handed out
};

class StdNetBind final : public Bind {
 public:
  ~StdNetBind() override { (void)Close(); }

  Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> Open(uint16_t port) override {
    std::unique_lock io(ioMu_);
    if (v4_ >= 0 || v6_ >= 0) return Fail("bind already open");
    // With port 0 the IPv4 socket picks one and IPv6 must get the same: retry if taken.
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint16_t actual = 0, actual6 = 0;
      auto v4 = openSocket(AF_INET, port, &actual);
      if (!v4) return Fail(v4.error());
      auto v6 = openSocket(AF_INET6, actual, &actual6);
      if (!v6 && port == 0 && v6.error().message().find("in use") != std::string::npos) {
        close(*v4);
        continue;
      }
      v4_ = *v4;
      v6_ = v6 ? *v6 : -1;  // no IPv6 on this host: IPv4 alone
      closed_ = false;
      std::vector<ReceiveFunc> fns;
      for (int fd : {v4_.load(), v6_.load()}) {
        if (fd < 0) continue;
        int one = 1;
        std::shared_ptr<GroState> gro;
        if (setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) gro = std::make_shared<GroState>();
        fns.push_back([this, fd, gro](auto packets, auto sizes, auto eps) {
          return gro ? receiveCoalesced(fd, *gro, packets, sizes, eps) : receive(fd, packets, sizes, eps);
        });
      }
      return std::pair(std::move(fns), actual);
    }
    return Fail("failed to find a port free for IPv4 and IPv6");
  }

  Status Close() override {
    closed_ = true;
    for (int fd : {v4_.load(), v6_.load()}) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);  // wakes receivers blocked in recvmmsg
    }
    std::unique_lock io(ioMu_);
    for (std::atomic<int>* fd : {&v4_, &v6_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return {};
  }

  Status SetMark(uint32_t mark) override {
    std::shared_lock io(ioMu_);
    for (int fd : {v4_.load(), v6_.load()}) {
      if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return Fail(ErrnoError("setsockopt SO_MARK", errno));
      }
    }
    return {};
  }

  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    std::shared_lock io(ioMu_);
    IPAddr dst = ep.dst.addr.Unmap();
    const bool v6 = dst.Is6();
    int fd = v6 ? v6_.load() : v4_.load();
    if (closed_ || fd < 0) return Fail(ErrClosed());
    sockaddr_storage to{};
    socklen_t toLen = dst.ToSockaddr(ep.dst.port, &to);
    bool useSource = ep.src.IsValid();

    std::size_t sent = 0;
    while (sent < bufs.size()) {
      const bool gso = gso_.load(std::memory_order_relaxed);
      mmsghdr msgs[kBatchSize];
      iovec iovs[kBatchSize];
      alignas(cmsghdr) uint8_t control[kBatchSize][kControlSize];
      std::size_t nmsgs = 0, niov = 0;
      // Each message carries a run of equal-sized datagrams (the last may be shorter),
      // or a single one without segmentation offload.
      for (std::size_t i = sent; i < bufs.size() && niov < kBatchSize;) {
        const std::size_t segment = bufs[i].size();
        std::size_t j = i, total = 0;
        do {
          iovs[niov++] = iovec{const_cast<uint8_t*>(bufs[j].data()), bufs[j].size()};
          total += bufs[j].size();
          ++j;
        } while (gso && j < bufs.size() && niov < kBatchSize && j - i < kMaxSegments &&
                 bufs[j - 1].size() == segment && bufs[j].size() <= segment && total + bufs[j].size() <= kMaxGsoBytes);
        mmsghdr& m = msgs[nmsgs];
        m = mmsghdr{};
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = toLen;
        m.msg_hdr.msg_iov = &iovs[niov - (j - i)];
        m.msg_hdr.msg_iovlen = j - i;
        std::size_t clen = useSource ? sourceControl(ep, v6, control[nmsgs]) : 0;
        if (j - i > 1) clen = segmentControl(control[nmsgs], clen, static_cast<uint16_t>(segment));
        if (clen > 0) {
          m.msg_hdr.msg_control = control[nmsgs];
          m.msg_hdr.msg_controllen = clen;
        }
        ++nmsgs;
        i = j;
      }
      int rc = sendmmsg(fd, msgs, static_cast<unsigned>(nmsgs), 0);
      if (rc < 0) {
        if (errno == EINTR) continue;
        if (useSource && (errno == EINVAL || errno == EADDRNOTAVAIL || errno == ENETUNREACH)) {
          useSource = false;  // the remembered local address is gone: let routing choose
          continue;
        }
        if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          gso_ = false;  // the path cannot offload: one datagram per message from now on
          continue;
        }
        return Fail(ErrnoError("sendmmsg", errno));
      }
      for (int k = 0; k < rc; ++k) sent += msgs[k].msg_hdr.msg_iovlen;
    }
    return {};
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = AddrPort::Parse(text);
    if (!ap) return Failf("invalid endpoint address: {}", text);
    ap->addr = ap->addr.Unmap();
    return Endpoint::FromAddrPort(*ap);
  }

  int BatchSize() override { return kBatchSize; }

 private:
  Result<int> receive(int fd, std::span<std::span<uint8_t>> packets, std::span<int> sizes, std::span<Endpoint> eps) {
    std::shared_lock io(ioMu_);
    const std::size_t n = std::min<std::size_t>({packets.size(), sizes.size(), eps.size(), kBatchSize});
    mmsghdr msgs[kBatchSize];
    iovec iovs[kBatchSize];
    sockaddr_storage from[kBatchSize];
    alignas(cmsghdr) uint8_t control[kBatchSize][kControlSize];
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = iovec{packets[i].data(), packets[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = kControlSize;
    }
    int rc;
    do {
      rc = closed_ ? 0 : recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    } while (rc < 0 && errno == EINTR);
    if (closed_) return Fail(ErrClosed());
    if (rc < 0) return Fail(ErrnoError("recvmmsg", errno));
    int count = 0;
    for (int i = 0; i < rc; ++i) {
      const mmsghdr& m = msgs[i];
      if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any message we accept
      auto [addr, port] = IPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from[i]));
      if (!addr.IsValid()) continue;
      Endpoint ep = Endpoint::FromAddrPort(AddrPort{addr.Unmap(), port});
      msghdr hdr = m.msg_hdr;
      sourceFromControl(hdr, ep);
      if (count != i) std::memmove(packets[static_cast<std::size_t>(count)].data(), packets[static_cast<std::size_t>(i)].data(), m.msg_len);
      sizes[static_cast<std::size_t>(count)] = static_cast<int>(m.msg_len);
      eps[static_cast<std::size_t>(count)] = ep;
      ++count;
    }
    return count;
  }

  // Hands out datagrams left from earlier calls, then receives up to kGroBuffers coalesced
  // ones into the arena and splits them into the caller's buffers.
  Result<int> receiveCoalesced(int fd, GroState& st, std::span<std::span<uint8_t>> packets, std::span<int> sizes,
                               std::span<Endpoint> eps) {
    const std::size_t n = std::min<std::size_t>({packets.size(), sizes.size(), eps.size()});
    if (st.next >= st.pending.size()) {
      std::shared_lock io(ioMu_);
      mmsghdr msgs[kGroBuffers];
      iovec iovs[kGroBuffers];
      sockaddr_storage from[kGroBuffers];
      alignas(cmsghdr) uint8_t control[kGroBuffers][kControlSize];
      for (std::size_t i = 0; i < kGroBuffers; ++i) {
        iovs[i] = iovec{st.arena[i].data(), st.arena[i].size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = kControlSize;
      }
      int rc;
      do {
        rc = closed_ ? 0 : recvmmsg(fd, msgs, kGroBuffers, MSG_WAITFORONE, nullptr);
      } while (rc < 0 && errno == EINTR);
      if (closed_) return Fail(ErrClosed());
      if (rc < 0) return Fail(ErrnoError("recvmmsg", errno));
      st.pending.clear();
      st.next = 0;
      for (int i = 0; i < rc; ++i) {
        msghdr hdr = msgs[i].msg_hdr;
        if (hdr.msg_flags & MSG_TRUNC) continue;
        auto [addr, port] = IPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from[i]));
        if (!addr.IsValid()) continue;
        Endpoint ep = Endpoint::FromAddrPort(AddrPort{addr.Unmap(), port});
        sourceFromControl(hdr, ep);
        int seg = groSegment(hdr);
        std::size_t len = msgs[i].msg_len;
        st.pending.push_back({static_cast<std::size_t>(i), 0, len, seg > 0 ? static_cast<std::size_t>(seg) : len, ep});
      }
    }
    std::size_t count = 0;
    while (count < n && st.next < st.pending.size()) {
      auto& p = st.pending[st.next];
      std::size_t len = std::min(p.segment, p.length - p.offset);
      if (len <= packets[count].size()) {
        std::memcpy(packets[count].data(), st.arena[p.buffer].data() + p.offset, len);
        sizes[count] = static_cast<int>(len);
        eps[count] = p.ep;
        ++count;
      }
      p.offset += len;
      if (p.offset >= p.length) ++st.next;
    }
    return static_cast<int>(count);
  }

  std::atomic<bool> gso_{true};
  std::shared_mutex ioMu_;
  std::atomic<int> v4_{-1};
  std::atomic<int> v6_{-1};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Bind> NewStdNetBind() { return std::make_unique<StdNetBind>(); }

}  // namespace norvan::wg::conn
