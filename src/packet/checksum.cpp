#include "packet/checksum.h"

#include <bit>
#include <cstring>

namespace norvan::packet {

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  std::size_t len = data.size();
  // Native-order 32-bit words, four at a time: the ones' complement sum is the same in either
  // byte order but for a swap of its two bytes (RFC 1071, 2(B)), done once at the end. This
  // measured fastest of the forms we tried (docs/benchmarks.md).
  uint64_t acc = 0;
  for (; len >= 16; p += 16, len -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3];
  }
  for (; len >= 4; p += 4, len -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    len -= 2;
  }
  constexpr bool kLittle = std::endian::native == std::endian::little;
  if (len == 1) acc += kLittle ? *p : uint32_t{*p} << 8;  // the high byte of a zero-padded word
  const uint16_t folded = ChecksumFold(acc);
  return sum + (kLittle ? static_cast<uint16_t>(folded << 8 | folded >> 8) : folded);
}

}  // namespace norvan::packet
