// A small userspace IP stack: IPv4 and IPv6, UDP, and ICMP echo (answering echo requests
// and delivering echo replies to echo sockets); no TCP, no fragment reassembly, no IPv6
// extension headers. It holds one interface (NIC) on an in-memory LinkEndpoint, with host
// addresses that may come and go at run time and a list of routes. The DNS proxy and the
// path monitor use it to speak from addresses inside the tunnel without host sockets.
//
// Inbound packets are checked (lengths, header and transport checksums) and malformed ones
// dropped and counted; packets to the stack's own addresses are delivered inside the stack.
//
// Threads: none of its own. Inbound work runs on the thread calling
// LinkEndpoint::InjectInbound, outbound work on the writing thread. mu_ (reader/writer)
// guards the NIC, addresses, routes and endpoint tables; it is never held while a packet is
// queued to the link or delivered locally.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "netstack/endpoint.h"
#include "netstack/link_endpoint.h"
#include "netstack/packet.h"

namespace norvan::netstack {

using NICID = int;

struct StackStats {
  uint64_t received = 0;            // packets handed to the stack
  uint64_t delivered = 0;           // datagrams queued to an endpoint, echo requests answered
  uint64_t malformed = 0;           // bad lengths, checksums, fragments, unknown protocols
  uint64_t unknownDestination = 0;  // not addressed to the stack
  uint64_t noEndpoint = 0;          // no endpoint for the port or identifier
  uint64_t receiveQueueFull = 0;    // the endpoint's receive queue was full
  uint64_t sent = 0;                // packets queued to the link or delivered locally
};

class Stack final : public PacketDispatcher, public std::enable_shared_from_this<Stack> {
 public:
  static std::shared_ptr<Stack> New();
  ~Stack() override;

  // Attaches the link endpoint as the stack's one interface.
  Status CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link);
  // Adds a host address (/32 or /128). Fails with "duplicate address" when present.
  Status AddAddress(NICID id, const IPAddr& addr);
  Status RemoveAddress(NICID id, const IPAddr& addr);
  std::vector<IPAddr> Addresses() const;
  // Packets to destinations inside the prefix leave through the NIC (0.0.0.0/0: default).
  Status AddRoute(const Prefix& destination, NICID id);

  // An unbound UDP socket of the family (IPv4 or IPv6).
  Result<std::unique_ptr<UDPConn>> NewUDP(IPAddr::Family family);
  // Bound to local (port 0: ephemeral).
  Result<std::unique_ptr<UDPConn>> ListenUDP(const AddrPort& local);
  // Bound to local (port 0: ephemeral) and connected to remote.
  Result<std::unique_ptr<UDPConn>> DialUDP(const AddrPort& local, const AddrPort& remote);
  // An unbound ICMP echo socket (ICMPv4 for V4, ICMPv6 for V6).
  Result<std::unique_ptr<ICMPEndpoint>> NewICMP(IPAddr::Family family);

  // Closes every endpoint and releases the link endpoint. Idempotent.
  void Close();

  StackStats Stats() const;

  bool DeliverInbound(std::span<const uint8_t> packet) override;

 private:
  friend class DatagramEndpoint;
  using StatePtr = std::shared_ptr<detail::EndpointState>;
  using Table = std::unordered_map<uint16_t, std::vector<StatePtr>>;

  // Where a packet goes, decided under the lock and used after it.
  struct Route {
    IPAddr src;
    std::shared_ptr<LinkEndpoint> link;
    bool local = false;
  };

  Stack();
  Status bind(const StatePtr& ep, AddrPort local);
  Status connect(const StatePtr& ep, AddrPort remote);
  Result<std::size_t> send(const StatePtr& ep, std::span<const uint8_t> payload,
                           const std::optional<AddrPort>& to);
  void unbind(const StatePtr& ep);

  Status bindLocked(const StatePtr& ep, AddrPort local);
  Result<Route> routeLocked(const IPAddr& src, const IPAddr& dst) const;
  bool hasAddressLocked(const IPAddr& a) const;
  Table& tableLocked(uint8_t protocol) { return protocol == 17 ? udp_ : icmp_; }
  std::optional<uint16_t> pickFreePortLocked(const StatePtr& ep, const IPAddr& addr);
  bool portInUseLocked(const StatePtr& ep, const IPAddr& addr, uint16_t port);
  StatePtr demuxLocked(uint8_t protocol, IPAddr::Family family, const AddrPort& dst,
                       const AddrPort& src, bool matchRemotePort);

  // Builds the IP packet around a finished transport part and sends it along the route.
  Status transmit(const Route& route, const IPAddr& dst, uint8_t protocol,
                  std::span<const uint8_t> transportHeader, std::span<const uint8_t> payload);
  bool deliverUDP(const IPPacket& ip);
  bool deliverICMP(const IPPacket& ip);
  bool queueDatagram(const StatePtr& ep, std::span<const uint8_t> bytes, const AddrPort& from);
  bool answerEcho(const IPPacket& ip);

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  NICID nicID_ = 0;
  std::shared_ptr<LinkEndpoint> link_;
  std::vector<IPAddr> addresses_;
  std::vector<Prefix> routes_;
  Table udp_;
  Table icmp_;
  // Every open endpoint, bound or not, so that Close can wake their readers.
  std::unordered_map<const detail::EndpointState*, std::weak_ptr<detail::EndpointState>> open_;
  std::minstd_rand rng_;

  std::atomic<uint16_t> nextIPv4ID_{1};
  struct Counters {
    std::atomic<uint64_t> received{0}, delivered{0}, malformed{0}, unknownDestination{0},
        noEndpoint{0}, receiveQueueFull{0}, sent{0};
  } counters_;
};

}  // namespace norvan::netstack
