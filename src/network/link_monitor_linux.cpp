// The link monitor's Linux backend: an rtnetlink socket subscribed to the link, address and
// route groups, read on a thread of its own (poll on the socket and an eventfd that Stop
// signals). Links are reported when their up/running state changes (the kernel also sends
// link messages for statistics and other attributes, which say nothing new).
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <map>
#include <thread>

#include "base/netip.h"
#include "base/unique_fd.h"
#include "network/link_monitor.h"

namespace norvan::network {
namespace {

// IFF_LOWER_UP (carrier) is only in <linux/if.h>, which clashes with <net/if.h>.
constexpr unsigned kLowerUp = 1U << 16;
// The bits that count as a link's state; a change in other flags, such as promiscuous mode, is
// masked out and reports nothing.
constexpr unsigned kStateFlags = IFF_UP | IFF_RUNNING | kLowerUp;

// A link that is already gone can no longer be looked up, so index 7 then reads "if7".
std::string interfaceName(int index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) return "if" + std::to_string(index);
  return name;
}

// Reads the address only when the payload is long enough for its family, 4 or 16 bytes; otherwise
// nullopt, which the callers treat as no address.
std::optional<IPAddr> addressOf(const rtattr* a, int family) {
  auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
  if (family == AF_INET && RTA_PAYLOAD(a) >= 4) return IPAddr::FromV4Bytes(data);
  if (family == AF_INET6 && RTA_PAYLOAD(a) >= 16) return IPAddr::FromV6Bytes(data);
  return std::nullopt;
}

// Owns the subscribed socket and the thread that reads it. The calls go LoadLinks, Begin, Stop.
// flags_ needs no lock because of that order: LoadLinks fills it before the thread exists, and
// afterwards only the thread touches it.
class NetlinkBackend final : public LinkMonitor::Backend {
 public:
  NetlinkBackend(UniqueFd sock, UniqueFd wake, std::string ignore, LinkMonitor& monitor)
      : sock_(std::move(sock)), wake_(std::move(wake)), ignore_(std::move(ignore)), monitor_(monitor) {}
  // The thread must be joined before the descriptors and the map it uses are destroyed.
  ~NetlinkBackend() override { Stop(); }

  // The links' present state, so that the first message about each is no change.
  Status LoadLinks() {
    // The dump has a socket of its own, so its replies do not mix with the notifications already
    // queueing on sock_.
    UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s.valid()) return Failf("netlink socket: {}", std::strerror(errno));
    struct {
      nlmsghdr h;
      ifinfomsg i;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.i.ifi_family = AF_UNSPEC;
    if (::send(s.get(), &req, sizeof req, 0) < 0) return Failf("netlink dump: {}", std::strerror(errno));
    std::vector<char> buf(1 << 16);
    // A dump may take several reads, each holding several messages; only NLMSG_DONE ends it with
    // success.
    for (;;) {
      ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return Failf("netlink dump: {}", std::strerror(errno));
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) return Fail("netlink dump refused");
        if (h->nlmsg_type == RTM_NEWLINK) {
          auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
          flags_[info->ifi_index] = info->ifi_flags & kStateFlags;
        }
      }
    }
  }

  void Begin() { thread_ = std::thread([this] { run(); }); }

  // A second call finds the thread no longer joinable and returns, so LinkMonitor::Close and the
  // destructor can both call this.
  void Stop() override {
    if (!thread_.joinable()) return;
    // An eventfd takes writes of 8 bytes. Nothing reads the value back, so it stays signalled and
    // the thread sees it even if it was busy with messages at the time.
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a steady stream of messages cannot delay Stop.
      if (fds[1].revents) return;
      // MSG_DONTWAIT keeps the thread from blocking here, where the eventfd could not wake it.
      ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        // ENOBUFS: the kernel dropped messages; something changed.
        if (errno == ENOBUFS) monitor_.Report("network state changed (missed notifications)");
        continue;
      }
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        handle(h);
      }
    }
  }

  // Address and route messages identify their link by index, so the name is looked up at the
  // moment of the message.
  bool ignored(int index) const {
    std::string name = interfaceName(index);
    return name == "lo" || (!ignore_.empty() && name == ignore_);
  }

  void handle(const nlmsghdr* h) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        return link(h);
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return address(h);
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return route(h);
      default:
        return;
    }
  }

  void link(const nlmsghdr* h) {
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    std::string name;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // Taken from the message and not looked up by index, which would fail for a link that has
      // just been removed.
      if (a->rta_type == IFLA_IFNAME) name = static_cast<const char*>(RTA_DATA(a));
    }
    // The test for an empty ignore_ keeps an unset option from matching a message that carried no
    // name.
    if (name == "lo" || (!ignore_.empty() && name == ignore_)) return;
    if (h->nlmsg_type == RTM_DELLINK) {
      // erase returns 0 for an index that was not recorded, and such a removal is not reported.
      if (flags_.erase(info->ifi_index)) monitor_.Report("link " + name + " removed");
      return;
    }
    unsigned state = info->ifi_flags & kStateFlags;
    auto known = flags_.find(info->ifi_index);
    // A link that is not in the map yet is reported even when it is down, since its arrival is
    // itself a change.
    bool changed = known == flags_.end() ? true : known->second != state;
    flags_[info->ifi_index] = state;
    if (!changed) return;
    // Up takes the administrative flag and at least one sign of a working link. IFF_UP alone, as
    // on a card with its cable unplugged, is reported as down.
    bool up = (state & IFF_UP) && (state & (IFF_RUNNING | kLowerUp));
    monitor_.Report("link " + name + (up ? " up" : " down"));
  }

  void address(const nlmsghdr* h) {
    auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ignored(static_cast<int>(info->ifa_index))) return;
    std::optional<IPAddr> addr;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own address, so
      // IFA_LOCAL wins whichever comes first. IFA_ADDRESS serves when it is the only one, as is
      // common for IPv6.
      if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !addr)) addr = addressOf(a, info->ifa_family);
    }
    if (!addr) return;
    // Link-local IPv6 addresses come and go with every link and carry no tunnel traffic.
    if (addr->Is6() && addr->As16()[0] == 0xfe && (addr->As16()[1] & 0xc0) == 0x80) return;
    monitor_.Report(fmt::format("address {}/{} {} {}", addr->ToString(), info->ifa_prefixlen,
                                h->nlmsg_type == RTM_NEWADDR ? "added to" : "removed from",
                                interfaceName(static_cast<int>(info->ifa_index))));
  }

  void route(const nlmsghdr* h) {
    auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;  // only default routes
    unsigned table = info->rtm_table;
    int oif = 0;
    std::optional<IPAddr> gateway;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // The header's table field has 8 bits, so a table number above 255 only fits in this
      // attribute, which overrides the header when present.
      if (a->rta_type == RTA_TABLE) table = *static_cast<const uint32_t*>(RTA_DATA(a));
      if (a->rta_type == RTA_OIF) oif = *static_cast<const int*>(RTA_DATA(a));
      if (a->rta_type == RTA_GATEWAY) gateway = addressOf(a, info->rtm_family);
    }
    // Routes outside the main table are dropped. A route without a single outgoing interface, such
    // as a multipath one, keeps oif at 0: it cannot be matched to a name and is reported without
    // "dev".
    if (table != RT_TABLE_MAIN || (oif != 0 && ignored(oif))) return;
    std::string text = info->rtm_family == AF_INET6 ? "default route (IPv6)" : "default route";
    if (gateway) text += " via " + gateway->ToString();
    if (oif != 0) text += " dev " + interfaceName(oif);
    monitor_.Report(text + (h->nlmsg_type == RTM_NEWROUTE ? " added" : " removed"));
  }

  UniqueFd sock_;
  UniqueFd wake_;
  const std::string ignore_;
  // Not owned; the monitor owns this backend and stops it in Close, so the reference holds for as
  // long as the thread runs.
  LinkMonitor& monitor_;
  // The kStateFlags bits last seen for each interface index.
  std::map<int, unsigned> flags_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<LinkMonitor::Backend>> StartLinkBackend(const LinkMonitorOptions& options, LinkMonitor& monitor) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return Failf("netlink socket: {}", std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return Failf("netlink subscribe: {}", std::strerror(errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Failf("eventfd: {}", std::strerror(errno));
  auto backend = std::make_unique<NetlinkBackend>(std::move(sock), std::move(wake), options.ignoreInterface, monitor);
  // The socket is subscribed before this dump, so a change during it waits in the socket's queue
  // and is compared with the recorded state once Begin runs. In the reverse order, a change
  // between the two steps would be missed.
  if (auto st = backend->LoadLinks(); !st) return Fail(st.error());
  backend->Begin();
  return std::unique_ptr<LinkMonitor::Backend>(std::move(backend));
}

}  // namespace norvan::network
