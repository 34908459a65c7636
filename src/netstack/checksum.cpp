#include "netstack/checksum.h"

#include <cstring>

namespace norvan::netstack {

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  // Adding big-endian 32-bit words and folding later gives the same ones' complement sum
  // as adding 16-bit words, at half the additions.
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += __builtin_bswap32(w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += static_cast<uint32_t>(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

uint16_t ChecksumFinish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint64_t PseudoHeaderSum(const IPAddr& src, const IPAddr& dst, uint8_t protocol, uint32_t length) {
  uint64_t sum = ChecksumAdd(0, {src.data(), src.size()});
  sum = ChecksumAdd(sum, {dst.data(), dst.size()});
  return sum + protocol + (length >> 16) + (length & 0xffff);
}

}  // namespace norvan::netstack
