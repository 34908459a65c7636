// The path monitor's own userspace stack inside the tunnel. It holds the client's tunnel
// address, so that the monitor's probes leave as ordinary tunnel packets: the stack's
// packets are injected into the middle device, and the WireGuard engine encrypts them to
// the site like anything the host sends. The replies are taken out of the middle device
// before the host sees them: a rule on the tunnel address hands the stack the UDP packets
// to the ports of its open probe connections and the ICMP echo replies with the
// identifiers of its pings in flight; everything else to that address goes on to the host.
//
// Threads: a packet sender task moves the stack's packets to the middle device; the middle
// device's tasks run the rule. The rule keeps a shared tap alive, so a packet that arrives
// after Close finds a closed tap instead of a destroyed stack (the rule itself stays on the
// middle device, which goes away with the tunnel). portsLock_ (reader/writer) guards the
// port and identifier sets: the read side per packet, the write side on open and close.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "netstack/endpoint.h"
#include "peers/monitor/probe_client.h"

namespace norvan::device {
class MiddleDevice;
}
namespace norvan::netstack {
class LinkEndpoint;
class Stack;
}  // namespace norvan::netstack

namespace norvan::peers::monitor {

class MonitorStack {
 public:
  static constexpr std::size_t kQueueLen = 256;
  static constexpr uint32_t kMTU = 1420;

  // Errors: "local IP not provided", "invalid local IP: %v", "failed to create NIC: %v",
  // "failed to add protocol address: %v". Only IPv4 tunnel addresses are supported.
  static Result<std::unique_ptr<MonitorStack>> Create(std::shared_ptr<device::MiddleDevice> middle,
                                                      const std::string& localIP);
  ~MonitorStack();
  MonitorStack(const MonitorStack&) = delete;
  MonitorStack& operator=(const MonitorStack&) = delete;

  // The middle device rule's work: true when the packet was taken for the stack.
  bool HandlePacket(std::span<const uint8_t> packet);

  // A UDP connection from the tunnel address to an IPv4 "host:port" (a 16-byte IPv4-mapped
  // address is accepted); its local port is routed to the stack until the connection
  // closes.
  Result<std::unique_ptr<ProbeConn>> Dial(const std::string& address);
  Dialer MakeDialer();

  // Further addresses of the stack (the exit node tunnel address), each with the same rule
  // on the middle device. Adding one that is present succeeds.
  Status AddAddress(const IPAddr& address);
  void RemoveAddress(const IPAddr& address);
  // An ICMPv4 echo socket of the stack; replies with `ident` reach it while tracked.
  Result<std::unique_ptr<netstack::ICMPEndpoint>> NewICMP();
  void TrackICMPIdent(uint16_t ident);
  void UntrackICMPIdent(uint16_t ident);

  const IPAddr& LocalIP() const { return localIP_; }
  std::shared_ptr<device::MiddleDevice> MiddleDevice() const { return middle_; }

  // Stops the sender, closes the link and destroys the stack. Idempotent.
  void Close();

 private:
  struct Tap;
  class TrackedConn;

  MonitorStack(std::shared_ptr<device::MiddleDevice> middle, IPAddr localIP);
  void runPacketSender(const ContextPtr& ctx);
  void installRule(const IPAddr& address);

  const std::shared_ptr<device::MiddleDevice> middle_;
  const IPAddr localIP_;
  std::shared_ptr<Tap> tap_;
  std::shared_ptr<netstack::LinkEndpoint> ep_;
  std::shared_ptr<netstack::Stack> stack_;
  CancelableContext senderCtx_;
  std::jthread sender_;
  bool closed_ = false;
};

}  // namespace norvan::peers::monitor
