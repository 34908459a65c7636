// Reading the few IP header fields the packet device needs, with every length checked
// before the field is read: packets come from the host and from peers and may be anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/netip.h"
#include "bind/magic_packet.h"

namespace norvan::device {

inline constexpr std::size_t kIPv4HeaderMin = 20;
inline constexpr std::size_t kIPv6HeaderSize = 40;
inline constexpr std::size_t kUDPHeaderSize = 8;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline int IPVersion(std::span<const uint8_t> p) { return p.empty() ? 0 : p[0] >> 4; }

// The destination of an IPv4 (20+ bytes) or IPv6 (40+ bytes) packet; nullopt otherwise.
inline std::optional<IPAddr> DestinationOf(std::span<const uint8_t> p) {
  int v = IPVersion(p);
  if (v == 4 && p.size() >= kIPv4HeaderMin) return IPAddr::FromV4Bytes(p.data() + 16);
  if (v == 6 && p.size() >= kIPv6HeaderSize) return IPAddr::FromV6Bytes(p.data() + 24);
  return std::nullopt;
}

// The transport protocol of an IPv4 (20+ bytes) or IPv6 (40+ bytes) packet: the IPv4
// protocol byte or the IPv6 next header (extension headers are not walked).
inline std::optional<uint8_t> ProtocolOf(std::span<const uint8_t> p) {
  int v = IPVersion(p);
  if (v == 4 && p.size() >= kIPv4HeaderMin) return p[9];
  if (v == 6 && p.size() >= kIPv6HeaderSize) return p[6];
  return std::nullopt;
}

inline constexpr uint8_t kProtoICMPv4 = 1;
inline constexpr uint8_t kICMPv4EchoReply = 0;

// The identifier of an ICMPv4 echo reply inside an IPv4 packet whose header length and ICMP
// header fit; nullopt for anything else.
inline std::optional<uint16_t> ICMPv4EchoReplyIdentifier(std::span<const uint8_t> p) {
  if (IPVersion(p) != 4 || p.size() < kIPv4HeaderMin || p[9] != kProtoICMPv4) return std::nullopt;
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if (ihl < kIPv4HeaderMin || p.size() < ihl + 8 || p[ihl] != kICMPv4EchoReply) return std::nullopt;
  return static_cast<uint16_t>(p[ihl + 4] << 8 | p[ihl + 5]);
}

// The UDP payload of an IPv4 or IPv6 UDP packet, or an empty span. IPv6 extension headers
// are not walked: only a UDP header right after the fixed header counts.
inline std::span<const uint8_t> UDPPayloadOf(std::span<const uint8_t> p) {
  int v = IPVersion(p);
  std::size_t udpAt = 0;
  if (v == 4 && p.size() >= kIPv4HeaderMin) {
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < kIPv4HeaderMin || p.size() < ihl + kUDPHeaderSize || p[9] != kProtoUDP) return {};
    udpAt = ihl;
  } else if (v == 6 && p.size() >= kIPv6HeaderSize + kUDPHeaderSize) {
    if (p[6] != kProtoUDP) return {};
    udpAt = kIPv6HeaderSize;
  } else {
    return {};
  }
  return p.subspan(udpAt + kUDPHeaderSize);
}

// A hole-punch test packet inside a tunnel packet: it must never cross the device, or a
// path test through the tunnel would report a direct path that does not exist.
inline bool IsLeakedMagicPacket(std::span<const uint8_t> p) {
  return bind::ClassifyMagic(UDPPayloadOf(p)) != bind::MagicKind::None;
}

}  // namespace norvan::device
