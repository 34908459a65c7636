// The IPv4, IPv6, UDP, TCP and ICMP headers of packets that come from the host and from
// peers and may be anything: named offsets, big-endian loads and stores, and readers that
// check every length before they touch a field. Everything here is inline, allocates
// nothing and throws nothing, because the engine calls it for every packet.
//
// The readers differ in how much they check, on purpose: routing a packet by its
// destination needs only the fixed header, while reaching the transport header needs a
// sound IPv4 header length. Each reader says what it checks.
//
// Threads: plain functions and values.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/netip.h"

namespace norvan::packet {

// IPv4 protocol numbers, which IPv6 uses as next header values.
inline constexpr uint8_t kProtoICMPv4 = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// Field offsets in each header, and its lengths and flag bits.
namespace ipv4 {
inline constexpr std::size_t kMinHeaderLen = 20, kAddressLen = 4;  // the header without options
inline constexpr std::size_t kVersionIHL = 0, kTotalLength = 2, kID = 4, kFragment = 6 /* flags, offset */;
inline constexpr std::size_t kTTL = 8, kProtocol = 9, kChecksum = 10, kSource = 12, kDestination = 16;
inline constexpr uint16_t kMoreFragments = 0x2000, kFragmentOffset = 0x1fff;
}  // namespace ipv4

namespace ipv6 {
inline constexpr std::size_t kHeaderLen = 40, kAddressLen = 16;  // the fixed header; extension headers are not walked
inline constexpr std::size_t kPayloadLength = 4, kNextHeader = 6, kHopLimit = 7, kSource = 8, kDestination = 24;
}  // namespace ipv6

namespace udp {
inline constexpr std::size_t kHeaderLen = 8;
inline constexpr std::size_t kSourcePort = 0, kDestinationPort = 2, kLength = 4, kChecksum = 6;
}  // namespace udp

namespace tcp {
inline constexpr std::size_t kMinHeaderLen = 20;  // the header without options
inline constexpr std::size_t kSourcePort = 0, kDestinationPort = 2, kSequence = 4, kAck = 8;
inline constexpr std::size_t kDataOffset = 12 /* high nibble: 32-bit words */, kFlags = 13, kWindow = 14;
inline constexpr std::size_t kChecksum = 16, kUrgent = 18;
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAckFlag = 0x10, kUrg = 0x20,
                         kEce = 0x40, kCwr = 0x80;
}  // namespace tcp

namespace icmp {
inline constexpr std::size_t kHeaderLen = 8;  // with the echo's identifier and sequence
inline constexpr std::size_t kType = 0, kCode = 1, kChecksum = 2, kIdentifier = 4, kSequence = 6;
inline constexpr uint8_t kV4EchoReply = 0, kV4EchoRequest = 8, kV6EchoRequest = 128, kV6EchoReply = 129;
}  // namespace icmp

// Network byte order. The pointer forms are for callers that checked the length already;
// the span forms assert it.
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t Load16(std::span<const uint8_t> b, std::size_t at) {
  assert(at + 2 <= b.size());
  return Load16(b.data() + at);
}
inline uint32_t Load32(std::span<const uint8_t> b, std::size_t at) {
  assert(at + 4 <= b.size());
  return Load32(b.data() + at);
}
inline void Store16(std::span<uint8_t> b, std::size_t at, uint16_t v) {
  assert(at + 2 <= b.size());
  Store16(b.data() + at, v);
}

// The version nibble of an IP packet; 0 for an empty one.
inline int Version(std::span<const uint8_t> p) { return p.empty() ? 0 : p[0] >> 4; }

// An IPv4 or IPv6 packet whose fixed header (20 or 40 bytes) is all there. Parse checks only
// the version and the buffer's length; each accessor says what more it checks.
class IPHeader {
 public:
  static std::optional<IPHeader> Parse(std::span<const uint8_t> p) {
    const int v = Version(p);
    if (v == 4 && p.size() >= ipv4::kMinHeaderLen) return IPHeader(p, false);
    if (v == 6 && p.size() >= ipv6::kHeaderLen) return IPHeader(p, true);
    return std::nullopt;
  }

  bool Is4() const { return !v6_; }
  bool Is6() const { return v6_; }
  std::span<const uint8_t> Bytes() const { return p_; }

  // The IPv4 protocol or the IPv6 next header (extension headers are not walked).
  uint8_t Protocol() const { return p_[v6_ ? ipv6::kNextHeader : ipv4::kProtocol]; }

  // The addresses in the packet: 4 or 16 bytes each.
  std::size_t AddressLen() const { return v6_ ? ipv6::kAddressLen : ipv4::kAddressLen; }
  const uint8_t* SourceBytes() const { return p_.data() + (v6_ ? ipv6::kSource : ipv4::kSource); }
  const uint8_t* DestinationBytes() const { return p_.data() + (v6_ ? ipv6::kDestination : ipv4::kDestination); }
  IPAddr Source() const { return v6_ ? IPAddr::FromV6Bytes(SourceBytes()) : IPAddr::FromV4Bytes(SourceBytes()); }
  IPAddr Destination() const {
    return v6_ ? IPAddr::FromV6Bytes(DestinationBytes()) : IPAddr::FromV4Bytes(DestinationBytes());
  }

  // The header's length: 40 for IPv6; for IPv4 the IHL in bytes when it is at least 20 and
  // within the buffer, else 0.
  std::size_t HeaderLen() const {
    if (v6_) return ipv6::kHeaderLen;
    const std::size_t ihl = static_cast<std::size_t>(p_[ipv4::kVersionIHL] & 0x0f) * 4;
    return ihl >= ipv4::kMinHeaderLen && ihl <= p_.size() ? ihl : 0;
  }

  // The whole packet's length as the header states it (IPv4 total length, IPv6 40 plus the
  // payload length), not checked against the buffer.
  std::size_t StatedLength() const {
    return v6_ ? ipv6::kHeaderLen + Load16(p_.data() + ipv6::kPayloadLength) : Load16(p_.data() + ipv4::kTotalLength);
  }

  // IPv4 fragments: more fragments follow or the offset is not zero. Always false for IPv6,
  // whose fragment header is not walked.
  bool IsFragment() const {
    return !v6_ && (Load16(p_.data() + ipv4::kFragment) & (ipv4::kMoreFragments | ipv4::kFragmentOffset)) != 0;
  }
  // Whether the transport header is in this packet: not a later IPv4 fragment, whose bytes
  // at the transport header's place are payload.
  bool HasTransportHeader() const {
    return v6_ || (Load16(p_.data() + ipv4::kFragment) & ipv4::kFragmentOffset) == 0;
  }

  // What follows the header, to the end of the buffer (not cut to the stated length); empty
  // when HeaderLen is 0.
  std::span<const uint8_t> Transport() const {
    const std::size_t at = HeaderLen();
    return at == 0 ? std::span<const uint8_t>{} : p_.subspan(at);
  }

 private:
  IPHeader(std::span<const uint8_t> p, bool v6) : p_(p), v6_(v6) {}
  std::span<const uint8_t> p_;
  bool v6_;
};

// The source and destination ports at the head of a TCP or UDP header.
struct Ports {
  uint16_t source = 0;
  uint16_t destination = 0;
};

// The ports of a transport header; nullopt when it has fewer than 4 bytes.
inline std::optional<Ports> PortsOf(std::span<const uint8_t> transport) {
  if (transport.size() < 4) return std::nullopt;
  return Ports{Load16(transport.data() + tcp::kSourcePort), Load16(transport.data() + tcp::kDestinationPort)};
}

// A TCP header's length from its data offset, when it is at least 20 and within the
// buffer; 0 otherwise.
inline std::size_t TCPHeaderLen(std::span<const uint8_t> transport) {
  if (transport.size() < tcp::kMinHeaderLen) return 0;
  const std::size_t len = static_cast<std::size_t>(transport[tcp::kDataOffset] >> 4) * 4;
  return len >= tcp::kMinHeaderLen && len <= transport.size() ? len : 0;
}

// The destination of an IPv4 (20+ bytes) or IPv6 (40+ bytes) packet.
inline std::optional<IPAddr> DestinationOf(std::span<const uint8_t> p) {
  auto ip = IPHeader::Parse(p);
  if (!ip) return std::nullopt;
  return ip->Destination();
}

// The transport protocol of an IPv4 (20+ bytes) or IPv6 (40+ bytes) packet.
inline std::optional<uint8_t> ProtocolOf(std::span<const uint8_t> p) {
  auto ip = IPHeader::Parse(p);
  if (!ip) return std::nullopt;
  return ip->Protocol();
}

// The transport header and what follows of a packet whose IP header is sound, whatever the
// protocol; empty otherwise.
inline std::span<const uint8_t> TransportOf(std::span<const uint8_t> p) {
  auto ip = IPHeader::Parse(p);
  return ip ? ip->Transport() : std::span<const uint8_t>{};
}

// The destination port at the head of the transport header of any IPv4 or IPv6 packet
// (TCP, UDP or anything that starts with ports); nullopt when it is not all there.
inline std::optional<uint16_t> DestinationPortOf(std::span<const uint8_t> p) {
  auto ports = PortsOf(TransportOf(p));
  if (!ports) return std::nullopt;
  return ports->destination;
}

// The UDP payload of an IPv4 or IPv6 UDP packet, to the end of the buffer; empty for
// anything else.
inline std::span<const uint8_t> UDPPayloadOf(std::span<const uint8_t> p) {
  auto ip = IPHeader::Parse(p);
  if (!ip || ip->Protocol() != kProtoUDP) return {};
  auto t = ip->Transport();
  return t.size() < udp::kHeaderLen ? std::span<const uint8_t>{} : t.subspan(udp::kHeaderLen);
}

// The identifier of an ICMPv4 echo reply in an IPv4 packet; nullopt for anything else.
inline std::optional<uint16_t> ICMPv4EchoReplyIdentifier(std::span<const uint8_t> p) {
  auto ip = IPHeader::Parse(p);
  if (!ip || !ip->Is4() || ip->Protocol() != kProtoICMPv4) return std::nullopt;
  auto t = ip->Transport();
  if (t.size() < icmp::kHeaderLen || t[icmp::kType] != icmp::kV4EchoReply) return std::nullopt;
  return Load16(t.data() + icmp::kIdentifier);
}

}  // namespace norvan::packet
