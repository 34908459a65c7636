// Building IP packets for tests, with checksums computed from scratch, and verifying them:
// the reference the incremental rewrites are compared against.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace norvan::fakes {

// Ones' complement sum of 16-bit big-endian words (odd trailing byte padded with zero).
inline uint32_t onesSum(std::span<const uint8_t> data, uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (data.size() % 2) sum += uint32_t(data.back() << 8);
  return sum;
}
inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The IPv4 header checksum of a packet, computed with the checksum field taken as zero.
inline uint16_t IPv4HeaderChecksum(std::span<const uint8_t> p) {
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  std::vector<uint8_t> h(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ihl));
  h[10] = h[11] = 0;
  return fold(onesSum(h));
}

// The TCP or UDP checksum over the IPv4 pseudo-header and the segment, checksum field as
// zero; a UDP result of zero is given as 0xffff, as it is sent.
inline uint16_t IPv4TransportChecksum(std::span<const uint8_t> p) {
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  uint8_t proto = p[9];
  std::vector<uint8_t> seg(p.begin() + static_cast<std::ptrdiff_t>(ihl), p.end());
  std::size_t at = proto == 6 ? 16 : 6;
  seg[at] = seg[at + 1] = 0;
  uint32_t sum = onesSum(p.subspan(12, 8));
  sum += proto;
  sum += static_cast<uint32_t>(seg.size());
  uint16_t c = fold(onesSum(seg, sum));
  return proto == 17 && c == 0 ? 0xffff : c;
}

inline void put16(std::vector<uint8_t>& p, std::size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(std::span<const uint8_t> p, std::size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }

// An IPv4 packet with a TCP (proto 6, 20-byte header) or UDP (proto 17) segment and valid
// checksums.
inline std::vector<uint8_t> IPv4Packet(uint8_t proto, const IPAddr& src, const IPAddr& dst, uint16_t sport,
                                       uint16_t dport, std::span<const uint8_t> payload) {
  std::size_t th = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(20 + th + payload.size());
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  put16(p, 4, 0x1234);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.V4Bytes(), src.V4Bytes() + 4, p.begin() + 12);
  std::copy(dst.V4Bytes(), dst.V4Bytes() + 4, p.begin() + 16);
  put16(p, 20, sport);
  put16(p, 22, dport);
  if (proto == 6) {
    p[32] = 5 << 4;  // data offset
    p[33] = 0x18;    // PSH ACK
    put16(p, 34, 512);
  } else {
    put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
  }
  std::copy(payload.begin(), payload.end(), p.begin() + 20 + static_cast<std::ptrdiff_t>(th));
  put16(p, 10, IPv4HeaderChecksum(p));
  put16(p, proto == 6 ? 36 : 26, IPv4TransportChecksum(p));
  return p;
}

inline std::vector<uint8_t> IPv4UDP(const IPAddr& src, const IPAddr& dst, uint16_t sport, uint16_t dport,
                                    std::string_view payload) {
  return IPv4Packet(17, src, dst, sport, dport,
                    std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

inline std::vector<uint8_t> IPv6UDP(const IPAddr& src, const IPAddr& dst, uint16_t sport, uint16_t dport,
                                    std::string_view payload) {
  std::vector<uint8_t> p(40 + 8 + payload.size());
  p[0] = 0x60;
  put16(p, 4, static_cast<uint16_t>(8 + payload.size()));
  p[6] = 17;
  p[7] = 64;
  std::copy(src.As16().begin(), src.As16().end(), p.begin() + 8);
  std::copy(dst.As16().begin(), dst.As16().end(), p.begin() + 24);
  put16(p, 40, sport);
  put16(p, 42, dport);
  put16(p, 44, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  return p;
}

// An IPv4 ICMP echo message (type 8 request, 0 reply) with a valid checksum.
inline std::vector<uint8_t> IPv4ICMPEcho(const IPAddr& src, const IPAddr& dst, uint8_t type, uint16_t ident,
                                         uint16_t seq, std::string_view data) {
  std::vector<uint8_t> p(20 + 8 + data.size());
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 1;
  std::copy(src.V4Bytes(), src.V4Bytes() + 4, p.begin() + 12);
  std::copy(dst.V4Bytes(), dst.V4Bytes() + 4, p.begin() + 16);
  p[20] = type;
  put16(p, 24, ident);
  put16(p, 26, seq);
  std::copy(data.begin(), data.end(), p.begin() + 28);
  put16(p, 10, IPv4HeaderChecksum(p));
  put16(p, 22, fold(onesSum(std::span<const uint8_t>(p).subspan(20))));
  return p;
}

inline IPAddr IP(std::string_view text) { return *IPAddr::Parse(text); }

}  // namespace norvan::fakes
