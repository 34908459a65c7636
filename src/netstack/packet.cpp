/*
 * Turns received bytes into an IPPacket view and writes the headers of outgoing packets. ParseIP
 * picks the parser by IP version, and each parser checks lengths before slicing the transport
 * part. Use the result only after Ok, since a refused packet may have filled some fields.
 */
#include "netstack/packet.h"

#include <cstring>


namespace norvan::netstack {

namespace {

namespace ipv4 = packet::ipv4;
namespace ipv6 = packet::ipv6;

ParseResult parseIPv4(const packet::IPHeader& ip, IPPacket* out) {
  const std::size_t headerLen = ip.HeaderLen();
  const std::size_t totalLen = ip.StatedLength();
  const auto p = ip.Bytes();
  if (headerLen == 0) return ParseResult::Malformed;
  // Both bounds are needed before the slices below: the first keeps totalLen - headerLen from
  // wrapping, the second keeps the view inside the buffer. With 60 bytes received, a total of 48
  // and a header of 20, transport gets 28 bytes and the trailing 12 are left out.
  if (totalLen < headerLen || totalLen > p.size()) return ParseResult::Malformed;
  // A header summed with its checksum in place gives 0 when intact.
  if (Checksum(p.first(headerLen)) != 0) return ParseResult::BadChecksum;
  if (ip.IsFragment()) return ParseResult::Fragment;
  out->src = ip.Source();
  out->dst = ip.Destination();
  out->protocol = ip.Protocol();
  out->transport = p.subspan(headerLen, totalLen - headerLen);
  return ParseResult::Ok;
}

ParseResult parseIPv6(const packet::IPHeader& ip, IPPacket* out) {
  const std::size_t totalLen = ip.StatedLength();
  if (totalLen > ip.Bytes().size()) return ParseResult::Malformed;
  out->src = ip.Source();
  out->dst = ip.Destination();
  out->protocol = ip.Protocol();
  out->transport = ip.Bytes().subspan(kIPv6HeaderLen, totalLen - kIPv6HeaderLen);
  // An extension header shows up here as another next-header value, so it is refused rather than
  // taken for transport data.
  if (out->protocol != kProtoUDP && out->protocol != kProtoICMPv6) return ParseResult::Unsupported;
  return ParseResult::Ok;
}

}  // namespace

ParseResult ParseIP(std::span<const uint8_t> packet, IPPacket* out) {
  auto ip = packet::IPHeader::Parse(packet);
  if (!ip) return ParseResult::Malformed;  // empty, another version, or a cut fixed header
  return ip->Is4() ? parseIPv4(*ip, out) : parseIPv6(*ip, out);
}

void WriteIPHeader(std::span<uint8_t> out, const IPAddr& src, const IPAddr& dst, uint8_t protocol,
                   std::size_t payloadLen, uint16_t id) {
  uint8_t* h = out.data();
  if (src.Is4()) {
    std::memset(h, 0, kIPv4HeaderLen);
    // Version 4 and a header length of 5 words of 4 bytes, which is 20.
    h[ipv4::kVersionIHL] = 0x45;
    Store16(h + ipv4::kTotalLength, static_cast<uint16_t>(kIPv4HeaderLen + payloadLen));
    Store16(h + ipv4::kID, id);
    h[ipv4::kTTL] = 64;
    h[ipv4::kProtocol] = protocol;
    std::memcpy(h + ipv4::kSource, src.V4Bytes(), ipv4::kAddressLen);
    std::memcpy(h + ipv4::kDestination, dst.V4Bytes(), ipv4::kAddressLen);
    // Comes last because it covers the other fields, with its own field still zero from the
    // memset.
    Store16(h + ipv4::kChecksum, Checksum({h, kIPv4HeaderLen}));
    return;
  }
  std::memset(h, 0, kIPv6HeaderLen);
  h[0] = 0x60;
  // IPv6 leaves its own header out of the length, IPv4 counts it: a 28-byte transport part is
  // written as 28 here and as 48 above.
  Store16(h + ipv6::kPayloadLength, static_cast<uint16_t>(payloadLen));
  h[ipv6::kNextHeader] = protocol;
  h[ipv6::kHopLimit] = 64;
  std::memcpy(h + ipv6::kSource, src.As16().data(), ipv6::kAddressLen);
  std::memcpy(h + ipv6::kDestination, dst.As16().data(), ipv6::kAddressLen);
}

}  // namespace norvan::netstack
