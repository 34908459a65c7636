// The Internet checksum (RFC 1071) of IPv4 headers, TCP, UDP and ICMP. Sums are kept
// unfolded in 64 bits so that pieces (pseudo-header, header, payload) can be added before
// one final fold; every piece but the last must have an even length.
//
// Threads: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/netip.h"

namespace norvan::packet {

// Adds data, read as big-endian 16-bit words, to sum (an odd last byte is padded with zero).
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data);
inline uint64_t ChecksumAdd(uint64_t sum, const uint8_t* data, std::size_t len) {
  return ChecksumAdd(sum, std::span<const uint8_t>(data, len));
}

// Folds a sum to 16 bits without complementing it: what a checksum offload expects in the
// field, and 0xffff when a received packet's sum checks out.
inline uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Folds and complements a sum: the value that goes into a header, and 0 when a received
// packet's sum checks out.
inline uint16_t ChecksumFinish(uint64_t sum) { return static_cast<uint16_t>(~ChecksumFold(sum)); }

// The checksum of data alone (IPv4 header, ICMPv4 message).
inline uint16_t Checksum(std::span<const uint8_t> data) { return ChecksumFinish(ChecksumAdd(0, data)); }

// The unfolded sum of the pseudo-header that TCP, UDP and ICMPv6 checksums cover: both
// addresses (4 or 16 bytes each), the protocol and the transport length.
inline uint64_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t protocol,
                                uint32_t length) {
  return ChecksumAdd(ChecksumAdd(0, src), dst) + protocol + (length >> 16) + (length & 0xffff);
}
inline uint64_t PseudoHeaderSum(const IPAddr& src, const IPAddr& dst, uint8_t protocol, uint32_t length) {
  return PseudoHeaderSum({src.data(), src.size()}, {dst.data(), dst.size()}, protocol, length);
}

// A checksum field patched for bytes of the covered data that change from `from` to `to`
// (RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m')), without summing the rest again. Both spans have
// the same even length and start at an even offset of the covered data.
inline uint16_t ChecksumUpdate(uint16_t field, std::span<const uint8_t> from, std::span<const uint8_t> to) {
  uint64_t s = static_cast<uint16_t>(~field);
  for (std::size_t i = 0; i + 1 < from.size(); i += 2) {
    s += static_cast<uint16_t>(~(from[i] << 8 | from[i + 1]));
    s += static_cast<uint16_t>(to[i] << 8 | to[i + 1]);
  }
  return ChecksumFinish(s);
}

}  // namespace norvan::packet
