#include "netstack/packet.h"

#include <cstring>

#include "netstack/checksum.h"

namespace norvan::netstack {

namespace {

ParseResult parseIPv4(std::span<const uint8_t> p, IPPacket* out) {
  if (p.size() < kIPv4HeaderLen) return ParseResult::Malformed;
  std::size_t headerLen = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  std::size_t totalLen = Load16(&p[2]);
  if (headerLen < kIPv4HeaderLen || headerLen > p.size()) return ParseResult::Malformed;
  if (totalLen < headerLen || totalLen > p.size()) return ParseResult::Malformed;
  if (Checksum(p.first(headerLen)) != 0) return ParseResult::BadChecksum;
  uint16_t fragment = Load16(&p[6]);
  bool moreFragments = (fragment & 0x2000) != 0;
  if (moreFragments || (fragment & 0x1fff) != 0) return ParseResult::Fragment;
  out->src = IPAddr::FromV4Bytes(&p[12]);
  out->dst = IPAddr::FromV4Bytes(&p[16]);
  out->protocol = p[9];
  out->transport = p.subspan(headerLen, totalLen - headerLen);
  return ParseResult::Ok;
}

ParseResult parseIPv6(std::span<const uint8_t> p, IPPacket* out) {
  if (p.size() < kIPv6HeaderLen) return ParseResult::Malformed;
  std::size_t payloadLen = Load16(&p[4]);
  if (kIPv6HeaderLen + payloadLen > p.size()) return ParseResult::Malformed;
  out->src = IPAddr::FromV6Bytes(&p[8]);
  out->dst = IPAddr::FromV6Bytes(&p[24]);
  out->protocol = p[6];
  out->transport = p.subspan(kIPv6HeaderLen, payloadLen);
  if (out->protocol != kProtoUDP && out->protocol != kProtoICMPv6) return ParseResult::Unsupported;
  return ParseResult::Ok;
}

}  // namespace

ParseResult ParseIP(std::span<const uint8_t> packet, IPPacket* out) {
  if (packet.empty()) return ParseResult::Malformed;
  switch (packet[0] >> 4) {
    case 4:
      return parseIPv4(packet, out);
    case 6:
      return parseIPv6(packet, out);
    default:
      return ParseResult::Malformed;
  }
}

void WriteIPHeader(std::span<uint8_t> out, const IPAddr& src, const IPAddr& dst, uint8_t protocol,
                   std::size_t payloadLen, uint16_t id) {
  uint8_t* h = out.data();
  if (src.Is4()) {
    std::memset(h, 0, kIPv4HeaderLen);
    h[0] = 0x45;
    Store16(h + 2, static_cast<uint16_t>(kIPv4HeaderLen + payloadLen));
    Store16(h + 4, id);
    h[8] = 64;
    h[9] = protocol;
    std::memcpy(h + 12, src.V4Bytes(), 4);
    std::memcpy(h + 16, dst.V4Bytes(), 4);
    Store16(h + 10, Checksum({h, kIPv4HeaderLen}));
    return;
  }
  std::memset(h, 0, kIPv6HeaderLen);
  h[0] = 0x60;
  Store16(h + 4, static_cast<uint16_t>(payloadLen));
  h[6] = protocol;
  h[7] = 64;
  std::memcpy(h + 8, src.As16().data(), 16);
  std::memcpy(h + 24, dst.As16().data(), 16);
}

}  // namespace norvan::netstack
