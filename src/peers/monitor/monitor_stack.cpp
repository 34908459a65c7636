/*
 * Runs a small IPv4 stack next to the host's own and splits the tunnel's inbound packets between
 * the two. Outbound, the stack queues packets on the link endpoint and one sender thread passes
 * them to the middle device. Inbound, a rule per address asks the shared tap, which takes a packet
 * only when its port or echo identifier is in a set. Dial and TrackICMPIdent fill the sets;
 * closing a connection and UntrackICMPIdent clear the entries. Create connects all the parts
 * before the sender starts, and Close joins the sender before it closes the stack.
 */
#include "peers/monitor/monitor_stack.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "base/gofmt.h"
#include "device/middle_device.h"
#include "logger/logger.h"
#include "netstack/link_endpoint.h"
#include "netstack/stack.h"
#include "packet/headers.h"
#include "util/resolve.h"
#include "util/util.h"

namespace norvan::peers::monitor {

// What the middle device rule needs, shared with it so that it outlives the stack.
struct MonitorStack::Tap {
  std::atomic<bool> closed{false};
  std::shared_ptr<netstack::LinkEndpoint> link;
  std::shared_mutex portsLock;
  std::unordered_set<uint16_t> activePorts;
  std::unordered_set<uint16_t> activeICMPIdents;

  // The shared lock lets several device threads look up packets at once; only opening and closing
  // a probe or ping makes them wait.
  bool tracked(std::unordered_set<uint16_t>& set, uint16_t value) {
    std::shared_lock lock(portsLock);
    return set.contains(value);
  }
  void removePort(uint16_t port) {
    std::unique_lock lock(portsLock);
    activePorts.erase(port);
  }

  bool handle(std::span<const uint8_t> packet) {
    // Relaxed order is enough: the flag publishes no other data, since `link` is set before the
    // rule is installed and does not change afterwards.
    if (closed.load(std::memory_order_relaxed)) return false;
    auto protocol = packet::ProtocolOf(packet);
    if (!protocol) return false;
    bool take = false;
    if (*protocol == packet::kProtoICMPv4) {
      auto ident = packet::ICMPv4EchoReplyIdentifier(packet);
      take = ident && tracked(activeICMPIdents, *ident);
    } else if (*protocol == packet::kProtoUDP) {
      auto dest = util::GetDestPort(packet);
      take = dest.found && tracked(activePorts, dest.port);
    }
    if (!take) return false;
    // The stack checks and copies the packet on this thread; the host never sees it.
    link->InjectInbound(packet);
    return true;
  }
};

// A probe connection of the stack; closing it frees its port for the host again.
class MonitorStack::TrackedConn final : public ProbeConn {
 public:
  // Dial has put `port` into the tap's set before this runs. Sharing the tap lets a connection
  // that outlives the MonitorStack still remove its port.
  TrackedConn(std::unique_ptr<netstack::UDPConn> conn, std::shared_ptr<Tap> tap, uint16_t port)
      : conn_(std::move(conn)), tap_(std::move(tap)), port_(port) {}
  ~TrackedConn() override { Close(); }

  Status Write(std::span<const uint8_t> datagram) override {
    auto n = conn_->Write(datagram);
    if (!n) return Fail(n.error());
    return {};
  }
  Result<std::optional<std::size_t>> TryRead(std::span<uint8_t> buf) override {
    // Reading comes before the closed check, so a datagram that can still be read is returned
    // ahead of ErrClosed. An empty optional means nothing has arrived yet.
    if (auto r = conn_->TryReadFrom(buf)) return std::optional<std::size_t>(r->n);
    if (conn_->Closed()) return Fail(ErrClosed());
    return std::optional<std::size_t>();
  }
  void Watch(const std::shared_ptr<Signal>& signal) override {
    // One watcher at a time: the old signal is taken off first, and the new one is kept so that
    // Close can unregister it.
    if (watched_) conn_->RemoveReadWatcher(watched_);
    watched_ = signal;
    conn_->AddReadWatcher(signal);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    // The port leaves the set before the connection frees it. In the other order a new Dial could
    // get the same port, and this erase would remove the new connection's entry.
    tap_->removePort(port_);
    if (watched_) conn_->RemoveReadWatcher(watched_);
    conn_->Close();
  }

 private:
  std::unique_ptr<netstack::UDPConn> conn_;
  std::shared_ptr<Tap> tap_;
  const uint16_t port_;
  std::shared_ptr<Signal> watched_;
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<MonitorStack>> MonitorStack::Create(std::shared_ptr<device::MiddleDevice> middle,
                                                           const std::string& localIP) {
  if (localIP.empty()) return Fail("local IP not provided");
  auto ip = IPAddr::Parse(localIP);
  if (!ip) return Failf("invalid local IP: ParseAddr({}): unable to parse IP", gofmt::Quote(localIP));
  // The probes and pings speak IPv4 only, so an IPv6 tunnel address cannot carry them.
  if (!ip->Unmap().Is4()) return Failf("invalid local IP: {} is not an IPv4 address", localIP);
  // From here on an early error return destroys `s`, whose Close copes with members that are still
  // null.
  std::unique_ptr<MonitorStack> s(new MonitorStack(std::move(middle), ip->Unmap()));
  s->ep_ = std::make_shared<netstack::LinkEndpoint>(netstack::LinkEndpoint::Options{.queueLen = kQueueLen, .mtu = kMTU});
  // Must precede installRule, because the tap's handle uses `link` without a null check.
  s->tap_->link = s->ep_;
  s->stack_ = netstack::Stack::New();
  if (auto st = s->stack_->CreateNIC(1, s->ep_); !st) return Wrapf(st.error(), "failed to create NIC");
  if (auto st = s->stack_->AddAddress(1, s->localIP_); !st) return Wrapf(st.error(), "failed to add protocol address");
  (void)s->stack_->AddRoute(*Prefix::Parse("0.0.0.0/0"), 1);
  // Without a middle device no rule exists: packets come in through HandlePacket alone, and the
  // sender discards what the stack sends.
  if (s->middle_) s->installRule(s->localIP_);
  s->senderCtx_ = WithCancel(Context::Background());
  // Started last, when all that it reads is set. The raw pointer holds because Close joins the
  // thread before the members go.
  s->sender_ = std::jthread([raw = s.get(), ctx = s->senderCtx_.ctx] { raw->runPacketSender(ctx); });
  return s;
}

MonitorStack::MonitorStack(std::shared_ptr<device::MiddleDevice> middle, IPAddr localIP)
    : middle_(std::move(middle)), localIP_(localIP), tap_(std::make_shared<Tap>()) {}

MonitorStack::~MonitorStack() { Close(); }

void MonitorStack::installRule(const IPAddr& address) {
  // All addresses share one tap, so a port tracked for one is taken on each of them.
  middle_->AddRule(address, [tap = tap_](std::span<uint8_t> packet) { return tap->handle(packet); });
}

bool MonitorStack::HandlePacket(std::span<const uint8_t> packet) { return tap_->handle(packet); }

void MonitorStack::runPacketSender(const ContextPtr& ctx) {
  logger::Debug("PeerMonitor: Packet sender started");
  while (auto packet = ep_->ReadOutbound(ctx)) {
    if (middle_) middle_->InjectOutbound(std::move(*packet));
  }
  logger::Debug("PeerMonitor: Packet sender context cancelled, draining packets");
  ep_->DrainOutbound();
  logger::Debug("PeerMonitor: Packet sender exiting");
}

Result<std::unique_ptr<ProbeConn>> MonitorStack::Dial(const std::string& address) {
  if (closed_ || !stack_) return Fail("netstack not initialized");
  auto remote = AddrPort::Parse(address);
  if (!remote) {
    // A host name: the system resolver, as for any UDP address.
    auto resolved = util::ResolveDomain(address);
    if (!resolved) return Fail(resolved.error());
    remote = AddrPort::Parse(*resolved);
    if (!remote) return Failf("invalid address {}", gofmt::Quote(address));
  }
  remote->addr = remote->addr.Unmap();
  if (!remote->addr.Is4()) return Failf("probe target {} is not an IPv4 address", address);
  // Local port 0 lets the stack choose a port, which is read back below for the tap.
  auto conn = stack_->DialUDP(AddrPort{localIP_, 0}, *remote);
  if (!conn) return Fail(conn.error());
  uint16_t port = (*conn)->LocalAddr().port;
  {
    std::unique_lock lock(tap_->portsLock);
    // Done before the caller gets the connection and can write, so no reply can arrive ahead of
    // its entry.
    tap_->activePorts.insert(port);
  }
  return std::unique_ptr<ProbeConn>(std::make_unique<TrackedConn>(std::move(*conn), tap_, port));
}

Dialer MonitorStack::MakeDialer() {
  // The dialer holds a plain `this` and must not be called once the stack is destroyed.
  return [this](const std::string& address) { return Dial(address); };
}

Status MonitorStack::AddAddress(const IPAddr& address) {
  if (closed_ || !stack_) return Fail("netstack not initialized");
  if (address == localIP_) return {};
  // A duplicate is recognised by its message text alone; rewording that error in the stack would
  // make a repeated add fail.
  if (auto st = stack_->AddAddress(1, address); !st && st.error().message().find("duplicate address") == std::string::npos) {
    return Failf("failed to add protocol address: {}", st.error());
  }
  if (middle_) installRule(address);
  return {};
}

void MonitorStack::RemoveAddress(const IPAddr& address) {
  // The main address stays until Close, because Dial binds each connection to it.
  if (address == localIP_) return;
  // Removes every rule for the address, also those of other users of it.
  if (middle_) middle_->RemoveRule(address);
  if (stack_) (void)stack_->RemoveAddress(1, address);
}

Result<std::unique_ptr<netstack::ICMPEndpoint>> MonitorStack::NewICMP() {
  if (closed_ || !stack_) return Fail("netstack not initialized");
  return stack_->NewICMP(IPAddr::Family::V4);
}

// Call this before sending the echo request, or a quick reply goes to the host. Identifiers are
// not counted: one Untrack undoes any number of Tracks.
void MonitorStack::TrackICMPIdent(uint16_t ident) {
  std::unique_lock lock(tap_->portsLock);
  tap_->activeICMPIdents.insert(ident);
}

void MonitorStack::UntrackICMPIdent(uint16_t ident) {
  std::unique_lock lock(tap_->portsLock);
  tap_->activeICMPIdents.erase(ident);
}

void MonitorStack::Close() {
  if (closed_) return;
  closed_ = true;
  // Closing the tap first stops inbound packets from being taken while the link and the stack go
  // down.
  tap_->closed = true;
  logger::Debug("PeerMonitor: Cancelling netstack context");
  if (senderCtx_.cancel) senderCtx_.cancel();
  logger::Debug("PeerMonitor: Closing endpoint");
  if (ep_) ep_->Close();
  // The sender only waits in ReadOutbound, which the cancellation ends, and injecting
  // never blocks: the join is immediate.
  if (sender_.joinable()) sender_.join();
  logger::Debug("PeerMonitor: Packet sender stopped");
  logger::Debug("PeerMonitor: Destroying stack");
  if (stack_) stack_->Close();
}

}  // namespace norvan::peers::monitor
