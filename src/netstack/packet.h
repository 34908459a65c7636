// Reading and writing the IPv4, IPv6, UDP and ICMP headers of the packet stack. Readers check
// every length before they touch a field and hand back views into the caller's bytes;
// writers fill a buffer the caller sized with HeaderLen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/netip.h"
#include "packet/checksum.h"
#include "packet/headers.h"

namespace norvan::netstack {

// The stack's names for what the packet toolkit defines.
using packet::Checksum;
using packet::ChecksumAdd;
using packet::ChecksumFinish;
using packet::kProtoICMPv4;
using packet::kProtoICMPv6;
using packet::kProtoUDP;
using packet::Load16;
using packet::PseudoHeaderSum;
using packet::Store16;

inline constexpr std::size_t kIPv4HeaderLen = packet::ipv4::kMinHeaderLen;  // the stack writes no options
inline constexpr std::size_t kIPv6HeaderLen = packet::ipv6::kHeaderLen;
inline constexpr std::size_t kUDPHeaderLen = packet::udp::kHeaderLen;
inline constexpr std::size_t kICMPHeaderLen = packet::icmp::kHeaderLen;

inline constexpr uint8_t kICMPv4EchoReply = packet::icmp::kV4EchoReply;
inline constexpr uint8_t kICMPv4EchoRequest = packet::icmp::kV4EchoRequest;
inline constexpr uint8_t kICMPv6EchoRequest = packet::icmp::kV6EchoRequest;
inline constexpr uint8_t kICMPv6EchoReply = packet::icmp::kV6EchoReply;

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

}  // namespace norvan::netstack
