// Reading and writing the IPv4, IPv6, UDP and ICMP headers of the packet stack. Readers check
// every length before they touch a field and hand back views into the caller's bytes;
// writers fill a buffer the caller sized with HeaderLen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/netip.h"

namespace norvan::netstack {

inline constexpr uint8_t kProtoICMPv4 = 1;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr std::size_t kIPv4HeaderLen = 20;
inline constexpr std::size_t kIPv6HeaderLen = 40;
inline constexpr std::size_t kUDPHeaderLen = 8;
inline constexpr std::size_t kICMPHeaderLen = 8;  // type, code, checksum, identifier, sequence

inline constexpr uint8_t kICMPv4EchoReply = 0;
inline constexpr uint8_t kICMPv4EchoRequest = 8;
inline constexpr uint8_t kICMPv6EchoRequest = 128;
inline constexpr uint8_t kICMPv6EchoReply = 129;

// The network layer of a received packet.
struct IPPacket {
  IPAddr src;
  IPAddr dst;
  uint8_t protocol = 0;               // IPv4 protocol or IPv6 next header
  std::span<const uint8_t> transport;  // transport header and payload, cut to the IP length
};

// Why a packet was refused; the stack counts these.
enum class ParseResult { Ok, Malformed, BadChecksum, Fragment, Unsupported };

// Checks the IP header (version, lengths, the IPv4 header checksum) and refuses fragments
// and IPv6 extension headers, which this stack does not reassemble or walk.
ParseResult ParseIP(std::span<const uint8_t> packet, IPPacket* out);

// The IP header length this stack writes for a family: 20 or 40.
inline std::size_t IPHeaderLen(const IPAddr& a) { return a.Is4() ? kIPv4HeaderLen : kIPv6HeaderLen; }

// Writes an IP header (IPv4 with its checksum, TTL 64, no options; IPv6 with hop limit 64)
// for a transport part of payloadLen bytes. out must hold IPHeaderLen bytes.
void WriteIPHeader(std::span<uint8_t> out, const IPAddr& src, const IPAddr& dst, uint8_t protocol,
                   std::size_t payloadLen, uint16_t id);

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace norvan::netstack
