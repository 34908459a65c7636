// The in-memory link between a packet stack and the code that carries its packets (the
// middle device, a test's wire). Outbound, the stack queues whole IP packets (bounded; a full
// queue makes the send fail) that a sender task takes with ReadOutbound. Inbound, the carrier
// hands packets to InjectInbound, which the stack processes at once on the caller's thread:
// it checks them and copies a datagram into its endpoint's bounded receive queue, so inbound
// memory is bounded per endpoint and the carrier never waits on a stack thread.
//
// Outbound packets start with Headroom() spare bytes so that a carrier that needs room in
// front of the IP header (the tunnel writer) can pass the buffer on without copying.
//
// Threads: any. InjectInbound holds a shared lock that Close takes exclusively, so once
// Close returns no inbound packet is being processed.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace norvan::netstack {

// What a link endpoint delivers inbound packets to (the stack it is attached to).
class PacketDispatcher {
 public:
  virtual ~PacketDispatcher() = default;
  // True when the packet was accepted for a local endpoint or answered.
  virtual bool DeliverInbound(std::span<const uint8_t> packet) = 0;
};

class LinkEndpoint {
 public:
  struct Options {
    std::size_t queueLen = 256;  // outbound packets held at most
    uint32_t mtu = 1420;         // largest IP packet the stack sends
    std::size_t headroom = 0;    // spare bytes in front of each outbound packet
  };

  explicit LinkEndpoint(Options options);
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  uint32_t MTU() const { return options_.mtu; }
  std::size_t Headroom() const { return options_.headroom; }

  // Hands one IP packet (IPv4 or IPv6, from its first header byte) to the attached stack.
  // False when nothing is attached, the endpoint is closed or the stack refused the packet.
  bool InjectInbound(std::span<const uint8_t> packet);

  // The next packet the stack sent, its IP header at Headroom(); nullopt when ctx ended or
  // the endpoint closed and its queue is empty.
  std::optional<std::vector<uint8_t>> ReadOutbound(const ContextPtr& ctx);
  std::optional<std::vector<uint8_t>> TryReadOutbound();
  // Drops every queued outbound packet; returns how many there were.
  std::size_t DrainOutbound();
  std::size_t OutboundQueued() const { return outbound_.Size(); }

  // Refuses further packets in both directions and wakes ReadOutbound; packets already
  // queued can still be read.
  void Close();
  bool IsClosed() const { return outbound_.IsClosed(); }

  // Used by the stack: queues a packet built with Headroom() spare bytes; false when the
  // queue is full or the endpoint closed.
  bool WriteOutbound(std::vector<uint8_t> packet) { return outbound_.TrySend(std::move(packet)); }
  // Used by the stack when it takes and releases the endpoint.
  bool Attach(PacketDispatcher* dispatcher);
  void Detach(PacketDispatcher* dispatcher);

 private:
  const Options options_;
  Channel<std::vector<uint8_t>> outbound_;
  mutable std::shared_mutex mu_;  // guards dispatcher_ and closed_
  PacketDispatcher* dispatcher_ = nullptr;
  bool closed_ = false;
};

}  // namespace norvan::netstack
