// Address rewriting for the exit node connection (IPv4 only). Packets the host sends to the
// exit node get the tunnel source address it expects; replies get the host's address back.
// Checksums (IPv4 header, TCP, UDP) are patched incrementally (RFC 1624) rather than
// recomputed, so a rewrite costs a few additions whatever the packet size.
//
// ExitNodeNAT remembers the local (protocol, port) of each outbound flow so that only replies
// to flows the host opened are rewritten; an entry not refreshed for 300 s expires.
//
// Threads: any. One mutex guards the flow table; logging happens after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/clock.h"
#include "base/netip.h"

namespace norvan::device {

// How long a flow entry lives without a refresh.
inline constexpr Duration kExitNodeNATEntryMaxAge = std::chrono::seconds(300);

// Rewrites the IPv4 source (bytes 12-15) or destination (bytes 16-19) to `address`, patching
// the header checksum and the TCP or UDP checksum (a zero UDP checksum, meaning "none",
// stays zero). True when the packet changed; packets that are not IPv4, are too short or
// already carry the address are left alone. `address` must be IPv4.
bool FixIPv4Source(std::span<uint8_t> packet, const IPAddr& address);
bool FixIPv4Dest(std::span<uint8_t> packet, const IPAddr& address);
// True for an IPv4 packet of at least 16 bytes whose source is `address`.
bool IPv4SourceEquals(std::span<const uint8_t> packet, const IPAddr& address);

class ExitNodeNAT {
 public:
  explicit ExitNodeNAT(const Clock& clock = SystemClock()) : clock_(clock) {}

  // For packets from the host towards the exit node: rewrites the source and records (or
  // refreshes, at most once a second) the flow. True when the packet changed.
  bool FixOutboundSource(std::span<uint8_t> packet, const IPAddr& address);
  // For replies from the exit node: rewrites the destination when the packet belongs to a
  // live flow; a reply to an expired flow removes it and passes untranslated.
  bool FixInboundDest(std::span<uint8_t> packet, const IPAddr& address);

  std::size_t FlowCount() const;

 private:
  static uint32_t key(uint8_t proto, uint16_t port) { return uint32_t(proto) << 16 | port; }
  void pruneLocked(MonoTime now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, MonoTime> seen_;
};

std::unique_ptr<ExitNodeNAT> NewExitNodeNAT(const Clock& clock = SystemClock());

}  // namespace norvan::device
