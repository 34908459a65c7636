// The Linux TUN device. The descriptor is non-blocking: Read drains up to a batch of packets
// and, when none is waiting, sleeps in poll() together with an eventfd that Close signals.
// A netlink listener thread turns the interface's link changes (running flag, MTU) into
// events.
//
// With offloads (a virtio-net header in front of every packet), the host's TCP stack hands
// us segments of up to 64 KiB: one read instead of dozens, split here into ordinary packets
// (offload.h). Writes coalesce a batch's consecutive TCP segments back into such segments,
// one writev each, so the receiving stack also handles one packet instead of dozens.
//
// Threads: Read from one thread at a time, Write from several, the listener thread. Locks:
// ioMu_ is shared by reads and writes and taken exclusively by Close before the descriptor
// goes away, so no call ever touches a closed (or reused) descriptor number.
#include "tun/tun.h"

#include <sys/uio.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "tun/offload.h"

namespace norvan::tun {
namespace {

constexpr int kBatchSize = 128;
constexpr std::size_t kEventQueue = 16;

// An ioctl on a throwaway datagram socket, the way interface attributes are read and set.
Status ifaceIoctl(unsigned long request, ifreq* ifr, const char* what) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(ErrnoError("socket", errno));
  int rc = ioctl(s, request, ifr);
  int err = errno;
  close(s);
  if (rc < 0) return Fail(ErrnoError(what, err));
  return {};
}

class LinuxTUN final : public Device {
 public:
  LinuxTUN(int fd, std::string name, bool vnet)
      : fd_(fd), vnet_(vnet), name_(std::move(name)), events_(kEventQueue) {
    if (vnet_) scratch_.resize(offload::kVirtioNetHdrLen + offload::kMaxPacket);
  }
  ~LinuxTUN() override { (void)Close(); }

  Status Start() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(ErrnoError("eventfd", errno));
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(ErrnoError("fcntl", errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (auto st = ifaceIoctl(SIOCGIFINDEX, &ifr, "SIOCGIFINDEX"); !st) return st;
    index_ = ifr.ifr_ifindex;
    if (auto mtu = MTU()) lastMTU_ = *mtu;
    netlink_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlink_ >= 0) {
      sockaddr_nl sa{};
      sa.nl_family = AF_NETLINK;
      sa.nl_groups = RTMGRP_LINK;
      if (bind(netlink_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close(netlink_);
        netlink_ = -1;
      }
    }
    // The state before the listener starts: an interface that is already up says so.
    if (ifaceIoctl(SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS") && (ifr.ifr_flags & IFF_RUNNING)) {
      running_ = true;
      events_.TrySend(Event::Up);
    }
    if (netlink_ >= 0) listener_ = std::thread([this] { listen(); });
    return {};
  }

  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::shared_lock io(ioMu_);
    if (closed_) return Fail(ErrEOF());
    const int want = static_cast<int>(std::min(bufs.size(), sizes.size()));
    int count = vnet_ ? drainPending(bufs, sizes, offset, 0) : 0;
    while (count < want) {
      ssize_t n;
      if (vnet_) {
        n = ::read(fd_, scratch_.data(), scratch_.size());
      } else {
        auto& buf = bufs[static_cast<std::size_t>(count)];
        n = ::read(fd_, buf.data() + offset, buf.size() - static_cast<std::size_t>(offset));
      }
      if (n >= 0) {
        if (!vnet_) {
          if (n > 0) sizes[static_cast<std::size_t>(count++)] = static_cast<int>(n);
          continue;
        }
        if (static_cast<std::size_t>(n) <= offload::kVirtioNetHdrLen) continue;
        pendingHdr_ = offload::VirtioNetHdr::Decode(scratch_.data());
        pendingLen_ = static_cast<std::size_t>(n) - offload::kVirtioNetHdrLen;
        pendingCount_ = offload::SegmentCount(pendingHdr_, packetInScratch());
        pendingNext_ = 0;
        count = drainPending(bufs, sizes, offset, count);
        if (pendingNext_ < pendingCount_) return count;  // the rest waits for the next call
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (count > 0) return count;
        if (errno == EBADFD || errno == EBADF) return Fail(ErrEOF());
        return Fail(ErrnoError("read tun", errno));
      }
      if (count > 0) return count;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(ErrnoError("poll tun", errno));
      if (closed_) return Fail(ErrEOF());
    }
    return count;
  }

  Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    std::shared_lock io(ioMu_);
    if (closed_) return Fail(ErrEOF());
    return vnet_ ? writeCoalesced(bufs, offset) : writePlain(bufs, offset);
  }

  Result<int> MTU() override {
    ifreq ifr{};
    std::string name = currentName();
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (auto st = ifaceIoctl(SIOCGIFMTU, &ifr, "SIOCGIFMTU"); !st) return Fail(st.error());
    return ifr.ifr_mtu;
  }

  Result<std::string> Name() override {
    std::shared_lock io(ioMu_);
    if (closed_) return Fail(ErrEOF());
    ifreq ifr{};
    if (ioctl(fd_, TUNGETIFF, &ifr) < 0) return Fail(ErrnoError("TUNGETIFF", errno));
    std::lock_guard lock(nameMu_);
    name_ = ifr.ifr_name;
    return name_;
  }

  Channel<Event>& Events() override { return events_; }
  int BatchSize() override { return kBatchSize; }
  int File() override { return fd_; }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (listener_.joinable()) listener_.join();
    std::unique_lock io(ioMu_);  // waits for reads and writes in flight
    int rc = close(fd_);
    int err = errno;
    if (netlink_ >= 0) close(netlink_);
    if (wake_ >= 0) close(wake_);
    events_.Close();
    if (rc < 0) return Fail(ErrnoError("close tun", err));
    return {};
  }

 private:
  std::span<const uint8_t> packetInScratch() const {
    return std::span<const uint8_t>(scratch_.data() + offload::kVirtioNetHdrLen, pendingLen_);
  }

  // Hands out segments of the packet in scratch_ that are still due, from bufs[count] on.
  int drainPending(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset, int count) {
    const int room = static_cast<int>(std::min(bufs.size(), sizes.size())) - count;
    const int due = pendingCount_ - pendingNext_;
    if (due <= 0 || room <= 0) return count;
    const int take = std::min(room, due);
    const auto at = static_cast<std::size_t>(count);
    int written = offload::SplitOffloaded(pendingHdr_, packetInScratch(), pendingNext_,
                                          bufs.subspan(at, static_cast<std::size_t>(take)),
                                          sizes.subspan(at, static_cast<std::size_t>(take)), offset);
    pendingNext_ += take;
    return count + std::max(written, 0);
  }

  Result<int> writePlain(std::span<std::span<uint8_t>> bufs, int offset) {
    int written = 0;
    std::optional<Error> first;
    for (auto& buf : bufs) {
      if (buf.size() <= static_cast<std::size_t>(offset)) continue;
      ssize_t n;
      do {
        n = ::write(fd_, buf.data() + offset, buf.size() - static_cast<std::size_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        ++written;
      } else if (!first) {
        first = ErrnoError("write tun", errno);
      }
    }
    if (first && written == 0) return Fail(*first);
    return written;
  }

  Result<int> writeCoalesced(std::span<std::span<uint8_t>> bufs, int offset) {
    const auto off = static_cast<std::size_t>(offset);
    const auto groups = offload::PlanCoalesce(bufs, offset);
    int written = 0;
    std::optional<Error> first;
    std::vector<iovec> iov;
    for (const auto& g : groups) {
      uint8_t vnet[offload::kVirtioNetHdrLen] = {};
      uint8_t headers[120];
      iov.clear();
      iov.push_back(iovec{vnet, sizeof vnet});
      if (g.packets.size() == 1) {
        auto& b = bufs[static_cast<std::size_t>(g.packets[0])];
        if (b.size() <= off) continue;
        iov.push_back(iovec{b.data() + off, b.size() - off});
      } else {
        offload::CoalescedHeaders(g, bufs, offset, headers).Encode(vnet);
        const std::size_t hl = std::size_t{g.ipHeaderLen} + g.tcpHeaderLen;
        iov.push_back(iovec{headers, hl});
        for (int i : g.packets) {
          auto& b = bufs[static_cast<std::size_t>(i)];
          iov.push_back(iovec{b.data() + off + hl, b.size() - off - hl});
        }
      }
      ssize_t n;
      do {
        n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        written += static_cast<int>(g.packets.size());
      } else if (!first) {
        first = ErrnoError("write tun", errno);
      }
    }
    if (first && written == 0) return Fail(*first);
    return written;
  }

  std::string currentName() {
    std::lock_guard lock(nameMu_);
    return name_;
  }

  void listen() {
    alignas(nlmsghdr) char buf[8192];
    while (!closed_) {
      pollfd fds[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (closed_) return;
      ssize_t n = recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == RTM_NEWLINK) onLink(h);
      }
    }
  }

  void onLink(nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    if (info->ifi_index != index_) return;
    bool up = (info->ifi_flags & IFF_RUNNING) != 0;
    if (up != running_) {
      running_ = up;
      events_.TrySend(up ? Event::Up : Event::Down);
    }
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t mtu;
        std::memcpy(&mtu, RTA_DATA(a), sizeof mtu);
        if (static_cast<int>(mtu) != lastMTU_) {
          lastMTU_ = static_cast<int>(mtu);
          events_.TrySend(Event::MTUUpdate);
        }
      }
      if (a->rta_type == IFLA_IFNAME) {
        std::lock_guard lock(nameMu_);
        name_.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
      }
    }
  }

  const int fd_;
  const bool vnet_;  // every packet carries a virtio-net header
  // Offload reads: the packet last read and which of its segments are still due. Only the
  // one reading thread touches these.
  std::vector<uint8_t> scratch_;
  offload::VirtioNetHdr pendingHdr_;
  std::size_t pendingLen_ = 0;
  int pendingCount_ = 0;
  int pendingNext_ = 0;
  int wake_ = -1;
  int netlink_ = -1;
  int index_ = 0;
  std::mutex nameMu_;
  std::string name_;
  Channel<Event> events_;
  std::thread listener_;
  std::shared_mutex ioMu_;
  std::atomic<bool> closed_{false};
  bool running_ = false;  // listener thread only (after Start)
  int lastMTU_ = 0;
};

// Asks the kernel for TSO and checksum offload on a descriptor with virtio-net headers.
void enableOffloads(int fd) {
  (void)ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
}

Result<std::unique_ptr<Device>> wrap(int fd, std::string name, bool vnet) {
  auto dev = std::make_unique<LinuxTUN>(fd, std::move(name), vnet);
  if (auto st = dev->Start(); !st) return Fail(st.error());
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace

Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, TUNOptions options) {
  if (name.size() >= IFNAMSIZ) return Failf("interface name too long: {}", name);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open /dev/net/tun", errno));
  ifreq ifr{};
  auto attach = [&](int flags) {
    ifreq r{};
    r.ifr_flags = static_cast<short>(flags);
    std::memcpy(r.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &r) != 0) return false;
    ifr = r;
    return true;
  };
  // Without virtio-net headers where the kernel refuses them: plain packets.
  bool vnet = options.offload && attach(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
  if (!vnet && !attach(IFF_TUN | IFF_NO_PI)) {
    int err = errno;
    close(fd);
    return Fail(ErrnoError("TUNSETIFF", err));
  }
  if (vnet) enableOffloads(fd);
  std::string actual(ifr.ifr_name);
  ifreq m{};
  std::strncpy(m.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  m.ifr_mtu = mtu;
  if (auto st = ifaceIoctl(SIOCSIFMTU, &m, "SIOCSIFMTU"); !st) {
    close(fd);
    return Fail(st.error());
  }
  return wrap(fd, std::move(actual), vnet);
}

Result<std::unique_ptr<Device>> CreateTUNFromFD(int fd) {
  ifreq ifr{};
  if (ioctl(fd, TUNGETIFF, &ifr) < 0) return Fail(ErrnoError("TUNGETIFF", errno));
  if ((ifr.ifr_flags & IFF_TUN) == 0) return Fail("descriptor is not a layer-3 tunnel device");
  const bool vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  if (vnet) enableOffloads(fd);
  return wrap(fd, ifr.ifr_name, vnet);
}

}  // namespace norvan::tun
