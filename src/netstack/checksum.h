// The Internet checksum (RFC 1071) for IPv4 headers, UDP and ICMP. Sums are kept unfolded
// in 64 bits so that pieces (pseudo-header, header, payload) can be added before one final
// fold. Every piece but the last must have an even length.
#pragma once

#include <cstdint>
#include <span>

#include "base/netip.h"

namespace norvan::netstack {

// Adds the big-endian 16-bit words of data to sum (an odd last byte is padded with zero).
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data);

// Folds a sum to 16 bits and complements it: the value that goes into a header.
uint16_t ChecksumFinish(uint64_t sum);

// The unfolded sum of the pseudo-header that UDP and ICMPv6 checksums cover.
uint64_t PseudoHeaderSum(const IPAddr& src, const IPAddr& dst, uint8_t protocol, uint32_t length);

// The checksum of data alone (IPv4 header, ICMPv4 message).
inline uint16_t Checksum(std::span<const uint8_t> data) { return ChecksumFinish(ChecksumAdd(0, data)); }

}  // namespace norvan::netstack
