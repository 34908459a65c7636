/*
 * Moves UDP datagrams and ICMP echo messages between endpoints and one link. Outbound, send
 * chooses a route and builds the transport header; transmit adds the IP header and queues the
 * packet, or loops it into DeliverInbound when the destination is the stack's own address.
 * Inbound, packets are verified and matched to an endpoint by port or identifier, while echo
 * requests are answered directly. mu_ guards addresses, routes and binding tables. It is taken
 * after the link's lock, and must not be held when calling transmit or Detach. CreateNIC must come
 * before addresses and routes.
 */
#include "netstack/stack.h"

#include <algorithm>
#include <cstring>

namespace norvan::netstack {

namespace {

namespace icmp = packet::icmp;
namespace udp = packet::udp;

// The port ranges that a port or identifier of 0 draws from.
constexpr uint32_t kEphemeralFirst = 32768;
// Both ends count, so there are 60999 - 32768 + 1 = 28232 ports to draw from.
constexpr uint32_t kEphemeralLast = 60999;
// Identifier 0 is left out because bindLocked reads it as a request to pick one.
constexpr uint32_t kIdentFirst = 1;
constexpr uint32_t kIdentLast = 65535;

IPAddr unspecified(IPAddr::Family family) {
  static const uint8_t zeros[16] = {};
  return family == IPAddr::Family::V4 ? IPAddr::FromV4Bytes(zeros) : IPAddr::FromV6Bytes(zeros);
}

// Treats every protocol but ICMPv4 as ICMPv6, so it is for ICMP endpoints only.
bool isEchoRequest(uint8_t protocol, uint8_t type) {
  return protocol == kProtoICMPv4 ? type == kICMPv4EchoRequest : type == kICMPv6EchoRequest;
}

// The UDP checksum, or the ICMP checksum (pseudo-header for ICMPv6 only), over header and
// payload with the checksum field already zero.
uint16_t transportChecksum(uint8_t protocol, const IPAddr& src, const IPAddr& dst,
                           std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  uint64_t sum = 0;
  if (protocol != kProtoICMPv4) {
    sum = PseudoHeaderSum(src, dst, protocol, static_cast<uint32_t>(header.size() + payload.size()));
  }
  // The header has an even length (8 bytes), so the payload's bytes keep their place in the 16-bit
  // words; only the payload may be odd.
  sum = ChecksumAdd(sum, header);
  uint16_t c = ChecksumFinish(ChecksumAdd(sum, payload));
  // A computed UDP checksum of 0 is sent as all ones; 0 means "no checksum".
  if (protocol == kProtoUDP && c == 0) c = 0xffff;
  return c;
}

}  // namespace

// The shared_ptr is required: NewUDP and NewICMP call shared_from_this, which throws when no
// shared_ptr owns the stack.
std::shared_ptr<Stack> Stack::New() { return std::shared_ptr<Stack>(new Stack()); }

Stack::Stack() : rng_(std::random_device{}()) {}

// The link holds a raw pointer to the stack, so it must be detached before the stack's memory
// goes.
Stack::~Stack() { Close(); }

// Checks the state twice because mu_ is free during Attach: the second check settles a race with
// Close or another CreateNIC. Packets that arrive in between find no addresses, since AddAddress
// needs link_, and are refused.
Status Stack::CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link) {
  if (id <= 0 || !link) return Fail("invalid argument");
  {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(ErrClosed());
    if (link_) return Fail("duplicate nic id");
  }
  // Attach outside mu_: inbound packets take the link's lock before the stack's.
  if (!link->Attach(this)) return Fail("link endpoint is closed or attached elsewhere");
  std::unique_lock lock(mu_);
  if (closed_ || link_) {
    Error err = closed_ ? ErrClosed() : Error("duplicate nic id");
    // The error is built while closed_ is still guarded. Then mu_ is released, because Detach
    // waits for the link's lock, whose holder may be an inbound packet waiting for mu_.
    lock.unlock();
    link->Detach(this);
    return Fail(std::move(err));
  }
  nicID_ = id;
  link_ = std::move(link);
  return {};
}

Status Stack::AddAddress(NICID id, const IPAddr& addr) {
  // Unmapping makes an IPv4-mapped IPv6 address and its plain IPv4 form count as one in the
  // duplicate check.
  IPAddr a = addr.Unmap();
  if (!a.IsValid() || a.IsUnspecified()) return Fail("bad address");
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  if (!link_ || id != nicID_) return Fail("unknown nic");
  if (hasAddressLocked(a)) return Fail("duplicate address");
  addresses_.push_back(a);
  return {};
}

// Endpoints bound to the address stay bound, but their sends then fail in routeLocked and packets
// to it count as unknownDestination.
Status Stack::RemoveAddress(NICID id, const IPAddr& addr) {
  IPAddr a = addr.Unmap();
  std::unique_lock lock(mu_);
  if (!link_ || id != nicID_) return Fail("unknown nic");
  auto it = std::find(addresses_.begin(), addresses_.end(), a);
  if (it == addresses_.end()) return Fail("bad local address");
  addresses_.erase(it);
  return {};
}

std::vector<IPAddr> Stack::Addresses() const {
  std::shared_lock lock(mu_);
  return addresses_;
}

Status Stack::AddRoute(const Prefix& destination, NICID id) {
  if (!destination.IsValid()) return Fail("invalid argument");
  std::unique_lock lock(mu_);
  if (!link_ || id != nicID_) return Fail("unknown nic");
  // Order and overlap do not matter: with one link, routeLocked only asks whether some prefix
  // contains the destination.
  routes_.push_back(destination.Masked());
  return {};
}

Result<std::unique_ptr<UDPConn>> Stack::NewUDP(IPAddr::Family family) {
  if (family == IPAddr::Family::Invalid) return Fail("invalid argument");
  // conn is declared before the lock so that the closed path releases the lock first. The
  // endpoint's destructor calls unbind, which takes mu_ itself and would otherwise deadlock.
  std::unique_ptr<UDPConn> conn(new UDPConn(shared_from_this(), kProtoUDP, family));
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  // Lets Close reach endpoints that are not bound and so are in no table; unbind removes the
  // entry.
  open_.emplace(conn->state_.get(), conn->state_);
  return conn;
}

Result<std::unique_ptr<UDPConn>> Stack::ListenUDP(const AddrPort& local) {
  auto conn = NewUDP(local.addr.Unmap().family());
  if (!conn) return conn;
  if (auto st = (*conn)->Bind(local); !st) return Fail(st.error());
  return conn;
}

// The family comes from remote, so local may be empty, meaning any address and a free port. Bind
// has to precede Connect, which binds an unbound endpoint itself and would make the later Bind
// fail.
Result<std::unique_ptr<UDPConn>> Stack::DialUDP(const AddrPort& local, const AddrPort& remote) {
  auto conn = NewUDP(remote.addr.Unmap().family());
  if (!conn) return conn;
  if (auto st = (*conn)->Bind(local); !st) return Fail(st.error());
  if (auto st = (*conn)->Connect(remote); !st) return Fail(st.error());
  return conn;
}

Result<std::unique_ptr<ICMPEndpoint>> Stack::NewICMP(IPAddr::Family family) {
  if (family == IPAddr::Family::Invalid) return Fail("invalid argument");
  uint8_t protocol = family == IPAddr::Family::V4 ? kProtoICMPv4 : kProtoICMPv6;
  std::unique_ptr<ICMPEndpoint> ep(new ICMPEndpoint(shared_from_this(), protocol, family));
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  open_.emplace(ep->state_.get(), ep->state_);
  return ep;
}

// Marks the stack closed and empties its tables under mu_, then detaches and wakes readers without
// it, since Detach waits for inbound packets that may need mu_ to finish.
void Stack::Close() {
  std::shared_ptr<LinkEndpoint> link;
  std::vector<StatePtr> endpoints;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    link = std::move(link_);
    for (auto& [_, weak] : open_) {
      // The strong reference keeps the state alive until its queue is closed below, even if its
      // endpoint is destroyed meanwhile.
      if (auto ep = weak.lock()) endpoints.push_back(std::move(ep));
    }
    open_.clear();
    udp_.clear();
    icmp_.clear();
  }
  // Waits for inbound packets in flight, so none reaches a stack that is going away.
  if (link) link->Detach(this);
  for (auto& ep : endpoints) ep->rx.Close();
}

StackStats Stack::Stats() const {
  StackStats s;
  s.received = counters_.received.load();
  s.delivered = counters_.delivered.load();
  s.malformed = counters_.malformed.load();
  s.unknownDestination = counters_.unknownDestination.load();
  s.noEndpoint = counters_.noEndpoint.load();
  s.receiveQueueFull = counters_.receiveQueueFull.load();
  s.sent = counters_.sent.load();
  return s;
}

// ---- binding ----

bool Stack::hasAddressLocked(const IPAddr& a) const {
  return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
}

// Endpoints can share a port when their families differ or when both have specific, different
// addresses. An unspecified address overlaps its whole family: with port 53 bound on address A, 53
// on B is free, but 53 on any address is in use.
bool Stack::portInUseLocked(const StatePtr& ep, const IPAddr& addr, uint16_t port) {
  auto& table = tableLocked(ep->protocol);
  auto it = table.find(port);
  if (it == table.end()) return false;
  for (const auto& other : it->second) {
    if (other->family != ep->family) continue;
    if (other->local.addr == addr || other->local.addr.IsUnspecified() || addr.IsUnspecified()) {
      return true;
    }
  }
  return false;
}

// Tries each number in the range once, wrapping at the end. For UDP with start 28230, the first
// two tries are 60998 and 60999; the third has offset 28232 % 28232 = 0, so 32768. Needs mu_
// exclusively, because drawing from rng_ changes it.
std::optional<uint16_t> Stack::pickFreePortLocked(const StatePtr& ep, const IPAddr& addr) {
  bool udp = ep->protocol == kProtoUDP;
  uint32_t first = udp ? kEphemeralFirst : kIdentFirst;
  uint32_t count = (udp ? kEphemeralLast : kIdentLast) - first + 1;
  // A random start keeps a restarted stack from reusing the ports of the last one at once.
  uint32_t start = static_cast<uint32_t>(rng_()) % count;
  for (uint32_t i = 0; i < count; ++i) {
    auto port = static_cast<uint16_t>(first + (start + i) % count);
    if (!portInUseLocked(ep, addr, port)) return port;
  }
  return std::nullopt;
}

// Changes nothing until every check has passed, so a failed bind leaves the endpoint unbound.
// Needs mu_ exclusively. An invalid address stands for any address of the endpoint's family, so
// AddrPort{} asks for any address and a free port.
Status Stack::bindLocked(const StatePtr& ep, AddrPort local) {
  if (closed_) return Fail(ErrClosed());
  if (ep->bound) return Fail("endpoint is already bound");
  IPAddr addr = local.addr.IsValid() ? local.addr.Unmap() : unspecified(ep->family);
  if (addr.family() != ep->family) return Fail("address family not supported by protocol");
  if (!addr.IsUnspecified() && !hasAddressLocked(addr)) return Fail("bad local address");
  uint16_t port = local.port;
  if (port == 0) {
    auto free = pickFreePortLocked(ep, addr);
    if (!free) return Fail("no ports available");
    port = *free;
  } else if (portInUseLocked(ep, addr, port)) {
    return Fail("port is in use");
  }
  ep->local = AddrPort{addr, port};
  ep->bound = true;
  tableLocked(ep->protocol)[port].push_back(ep);
  return {};
}

Status Stack::bind(const StatePtr& ep, AddrPort local) {
  std::unique_lock lock(mu_);
  return bindLocked(ep, local);
}

// The tables are keyed by port, so replacing the local address moves no entry. The remote is set
// only once a route exists, so a failed call keeps the earlier one.
Status Stack::connect(const StatePtr& ep, AddrPort remote) {
  remote.addr = remote.addr.Unmap();
  if (!remote.addr.IsValid() || remote.addr.IsUnspecified()) return Fail("invalid argument");
  if (remote.addr.family() != ep->family) return Fail("address family not supported by protocol");
  std::unique_lock lock(mu_);
  if (!ep->bound) {
    if (auto st = bindLocked(ep, AddrPort{}); !st) return st;
  }
  auto route = routeLocked(ep->local.addr, remote.addr);
  if (!route) return Fail(route.error());
  // Like a kernel socket, a connected endpoint has one source address from now on.
  ep->local.addr = route->src;
  ep->remote = remote;
  return {};
}

void Stack::unbind(const StatePtr& ep) {
  std::unique_lock lock(mu_);
  open_.erase(ep.get());
  if (!ep->bound) return;
  auto& table = tableLocked(ep->protocol);
  auto it = table.find(ep->local.port);
  if (it == table.end()) return;
  // Other endpoints may share the port, so only this one's entry goes; the list itself is dropped
  // when it becomes empty.
  std::erase(it->second, ep);
  if (it->second.empty()) table.erase(it);
}

// ---- sending ----

Result<Stack::Route> Stack::routeLocked(const IPAddr& src, const IPAddr& dst) const {
  if (closed_) return Fail(ErrClosed());
  if (!link_) return Fail("no route to host");
  // An unspecified source becomes the earliest added address of the destination's family. A
  // specific one is checked again, since RemoveAddress may have taken it away after the bind.
  IPAddr from = src;
  if (!from.IsValid() || from.IsUnspecified()) {
    auto it = std::find_if(addresses_.begin(), addresses_.end(),
                           [&](const IPAddr& a) { return a.family() == dst.family(); });
    if (it == addresses_.end()) return Fail("no route to host");
    from = *it;
  } else if (!hasAddressLocked(from)) {
    return Fail("bad local address");
  }
  // Own addresses are tested before the routes, so traffic to the stack itself loops back even
  // when no route covers it.
  if (hasAddressLocked(dst)) return Route{from, link_, true};
  for (const auto& r : routes_) {
    if (r.Contains(dst)) return Route{from, link_, false};
  }
  return Fail("no route to host");
}

// Settles addresses and route under mu_, then builds and transmits without it. A bound endpoint
// needs only the shared lock, so its senders do not hold each other up.
Result<std::size_t> Stack::send(const StatePtr& ep, std::span<const uint8_t> payload,
                                const std::optional<AddrPort>& to) {
  // Call with mu_ held. An explicit destination wins over the connected remote for this one send
  // and does not replace it.
  auto resolve = [&]() -> Result<std::pair<Route, AddrPort>> {
    if (closed_) return Fail(ErrClosed());
    std::optional<AddrPort> dst = to ? std::optional(AddrPort{to->addr.Unmap(), to->port}) : ep->remote;
    if (!dst) return Fail("destination address required");
    if (dst->addr.family() != ep->family) return Fail("address family not supported by protocol");
    auto route = routeLocked(ep->local.addr, dst->addr);
    if (!route) return Fail(route.error());
    return std::pair{std::move(*route), *dst};
  };
  Result<std::pair<Route, AddrPort>> path = Fail("endpoint not bound");
  uint16_t localPort = 0;
  bool needBind = false;
  {
    std::shared_lock lock(mu_);
    needBind = !ep->bound;
    if (!needBind) {
      path = resolve();
      localPort = ep->local.port;
    }
  }
  if (needBind) {
    // Sending from an unbound endpoint binds it to an ephemeral port first.
    std::unique_lock lock(mu_);
    // Another thread may have bound the endpoint between the two locks, and a second bind would
    // fail.
    if (!ep->bound) {
      if (auto st = bindLocked(ep, AddrPort{}); !st) return Fail(st.error());
    }
    path = resolve();
    localPort = ep->local.port;
  }
  if (!path) return Fail(path.error());
  const auto& [route, dst] = *path;

  // One buffer serves both protocols, because the UDP header and the ICMP echo header are both 8
  // bytes.
  uint8_t header[kUDPHeaderLen];
  if (ep->protocol == kProtoUDP) {
    Store16(header + udp::kSourcePort, localPort);
    Store16(header + udp::kDestinationPort, dst.port);
    // Clamped so that the cast cannot wrap: a payload of 65530 gives 65538, which would become 2.
    // transmit then refuses the datagram as too long.
    Store16(header + udp::kLength,
            static_cast<uint16_t>(std::min<std::size_t>(kUDPHeaderLen + payload.size(), 0xffff)));
    Store16(header + udp::kChecksum, 0);
    Store16(header + udp::kChecksum, transportChecksum(kProtoUDP, route.src, dst.addr, header, payload));
  } else {
    if (payload.size() < kICMPHeaderLen || !isEchoRequest(ep->protocol, payload[icmp::kType])) {
      return Fail("invalid argument");
    }
    std::memcpy(header, payload.data(), kICMPHeaderLen);
    payload = payload.subspan(kICMPHeaderLen);
    Store16(header + icmp::kChecksum, 0);
    // Replaces the caller's identifier, since deliverICMP finds a reply's endpoint by this field.
    // The checksum covers it and so has to follow.
    Store16(header + icmp::kIdentifier, localPort);
    Store16(header + icmp::kChecksum, transportChecksum(ep->protocol, route.src, dst.addr, header, payload));
    if (auto st = transmit(route, dst.addr, ep->protocol, header, payload); !st) return Fail(st.error());
    // payload was cut to the data above; adding the header back reports the size of the message
    // the caller passed.
    return kICMPHeaderLen + payload.size();
  }
  if (auto st = transmit(route, dst.addr, kProtoUDP, header, payload); !st) return Fail(st.error());
  return payload.size();
}

// Refuses an oversized packet instead of fragmenting it: an MTU of 1420 leaves 1420 - 20 - 8 =
// 1392 bytes of UDP payload over IPv4 and 1372 over IPv6. Source and destination must be of one
// family, because the header's length is taken from dst and its layout from src.
Status Stack::transmit(const Route& route, const IPAddr& dst, uint8_t protocol,
                       std::span<const uint8_t> transportHeader, std::span<const uint8_t> payload) {
  std::size_t ipLen = IPHeaderLen(dst);
  std::size_t transportLen = transportHeader.size() + payload.size();
  if (ipLen + transportLen > route.link->MTU() || transportLen > 0xffff) {
    return Fail("message too long");
  }
  // A looped packet gets no headroom, as DeliverInbound expects the IP header at byte 0.
  std::size_t headroom = route.local ? 0 : route.link->Headroom();
  std::vector<uint8_t> packet(headroom + ipLen + transportLen);
  uint8_t* ip = packet.data() + headroom;
  uint16_t id = route.src.Is4() ? nextIPv4ID_.fetch_add(1, std::memory_order_relaxed) : 0;
  WriteIPHeader({ip, ipLen}, route.src, dst, protocol, transportLen, id);
  std::memcpy(ip + ipLen, transportHeader.data(), transportHeader.size());
  if (!payload.empty()) std::memcpy(ip + ipLen + transportHeader.size(), payload.data(), payload.size());
  counters_.sent.fetch_add(1, std::memory_order_relaxed);
  if (route.local) {
    // Runs the receive path on the sender's thread. Its result is ignored: as on a network, the
    // sender is not told that the packet was dropped.
    DeliverInbound(packet);
    return {};
  }
  if (!route.link->WriteOutbound(std::move(packet))) {
    // The packet was counted before queueing, so a refusal takes it back. IsClosed then tells a
    // closed link from a full queue.
    counters_.sent.fetch_sub(1, std::memory_order_relaxed);
    if (route.link->IsClosed()) return Fail(ErrClosed());
    return Fail("no buffer space available");
  }
  return {};
}

// ---- receiving ----

bool Stack::DeliverInbound(std::span<const uint8_t> packet) {
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  IPPacket ip;
  // Fragments, bad checksums and unsupported protocols are counted as malformed too.
  if (ParseIP(packet, &ip) != ParseResult::Ok) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (ip.protocol == kProtoUDP) return deliverUDP(ip);
  // Each ICMP version is accepted only over its own IP version. Other IPv4 protocols pass ParseIP
  // and end in the malformed count below.
  if ((ip.protocol == kProtoICMPv4 && ip.dst.Is4()) || (ip.protocol == kProtoICMPv6 && ip.dst.Is6())) {
    return deliverICMP(ip);
  }
  counters_.malformed.fetch_add(1, std::memory_order_relaxed);
  return false;
}

Stack::StatePtr Stack::demuxLocked(uint8_t protocol, IPAddr::Family family, const AddrPort& dst,
                                   const AddrPort& src, bool matchRemotePort) {
  auto& table = tableLocked(protocol);
  auto it = table.find(dst.port);
  if (it == table.end()) return nullptr;
  StatePtr best;
  int bestScore = -1;
  for (const auto& ep : it->second) {
    if (ep->family != family) continue;
    bool wildcard = ep->local.addr.IsUnspecified();
    if (!wildcard && ep->local.addr != dst.addr) continue;
    // The most specific match wins. Any-address endpoints score 0 and exact-address ones 1; a
    // connected one scores 1 + 2 = 3, as connect fixes its address. A connected endpoint with a
    // different remote is skipped, and a tie goes to the one bound first.
    int score = wildcard ? 0 : 1;
    if (ep->remote) {
      if (ep->remote->addr != src.addr) continue;
      if (matchRemotePort && ep->remote->port != src.port) continue;
      score += 2;
    }
    if (score > bestScore) {
      best = ep;
      bestScore = score;
    }
  }
  return best;
}

// Copies the bytes, because the packet is only a view into the injecting caller's memory. A
// refused datagram is dropped and counted, and the carrier does not wait.
bool Stack::queueDatagram(const StatePtr& ep, std::span<const uint8_t> bytes, const AddrPort& from) {
  if (!ep->rx.TrySend(detail::Datagram{{bytes.begin(), bytes.end()}, from})) {
    counters_.receiveQueueFull.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  counters_.delivered.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Stack::deliverUDP(const IPPacket& ip) {
  auto t = ip.transport;
  // A transport part too short for a header gets length 0, which the next test refuses without
  // reading the field.
  std::size_t len = t.size() >= kUDPHeaderLen ? Load16(&t[udp::kLength]) : 0;
  if (len < kUDPHeaderLen || len > t.size()) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Bytes past the UDP length are not delivered: with 20 transport bytes and a length of 12, the
  // payload is 4 bytes.
  t = t.first(len);
  uint16_t sum = Load16(&t[udp::kChecksum]);
  // IPv4 allows "no checksum" (0); IPv6 does not.
  if (sum != 0 || ip.dst.Is6()) {
    uint64_t s = PseudoHeaderSum(ip.src, ip.dst, kProtoUDP, static_cast<uint32_t>(len));
    // Intact data summed with its checksum in place folds to 0xffff, whose complement is 0.
    if (sum == 0 || ChecksumFinish(ChecksumAdd(s, t)) != 0) {
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  AddrPort src{ip.src, Load16(&t[udp::kSourcePort])};
  AddrPort dst{ip.dst, Load16(&t[udp::kDestinationPort])};
  // The checks above read only the packet, so the lock is taken late, and shared.
  std::shared_lock lock(mu_);
  if (closed_) return false;
  if (!hasAddressLocked(ip.dst)) {
    counters_.unknownDestination.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto ep = demuxLocked(kProtoUDP, ip.dst.family(), dst, src, true);
  if (!ep) {
    counters_.noEndpoint.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return queueDatagram(ep, t.subspan(kUDPHeaderLen), src);
}

bool Stack::deliverICMP(const IPPacket& ip) {
  auto t = ip.transport;
  bool v4 = ip.protocol == kProtoICMPv4;
  uint64_t sum = v4 ? 0 : PseudoHeaderSum(ip.src, ip.dst, ip.protocol, static_cast<uint32_t>(t.size()));
  if (t.size() < kICMPHeaderLen || ChecksumFinish(ChecksumAdd(sum, t)) != 0) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  uint8_t type = t[icmp::kType];
  // Requests are answered here and do not reach an endpoint; replies go on to the lookup, and
  // other types count as noEndpoint.
  if (type == (v4 ? kICMPv4EchoRequest : kICMPv6EchoRequest)) return answerEcho(ip);
  if (type != (v4 ? kICMPv4EchoReply : kICMPv6EchoReply)) {
    counters_.noEndpoint.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::shared_lock lock(mu_);
  if (closed_) return false;
  if (!hasAddressLocked(ip.dst)) {
    counters_.unknownDestination.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The identifier takes the place of the destination port. ICMP has no source port, so the
  // remote's port is not compared.
  auto ep = demuxLocked(ip.protocol, ip.dst.family(), AddrPort{ip.dst, Load16(&t[icmp::kIdentifier])},
                        AddrPort{ip.src, 0}, false);
  if (!ep) {
    counters_.noEndpoint.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Unlike UDP, the reader gets the message with its header.
  return queueDatagram(ep, t, AddrPort{ip.src, 0});
}

// Returns the request's identifier, sequence and data with the addresses swapped. The lock covers
// only the route lookup, because transmit may loop the reply into DeliverInbound, which takes mu_
// again. That reply is not itself answered, so the loop ends there.
bool Stack::answerEcho(const IPPacket& ip) {
  Result<Route> route = Fail("closed");
  {
    std::shared_lock lock(mu_);
    if (closed_) return false;
    if (!hasAddressLocked(ip.dst)) {
      counters_.unknownDestination.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    route = routeLocked(ip.dst, ip.src);
  }
  if (!route) return false;
  uint8_t header[kICMPHeaderLen];
  std::memcpy(header, ip.transport.data(), kICMPHeaderLen);
  header[icmp::kType] = ip.protocol == kProtoICMPv4 ? kICMPv4EchoReply : kICMPv6EchoReply;
  Store16(header + icmp::kChecksum, 0);
  auto payload = ip.transport.subspan(kICMPHeaderLen);
  Store16(header + icmp::kChecksum, transportChecksum(ip.protocol, ip.dst, ip.src, header, payload));
  if (!transmit(*route, ip.src, ip.protocol, header, payload)) return false;
  // An answered request counts as delivered, though only after its reply was accepted for sending.
  counters_.delivered.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace norvan::netstack
