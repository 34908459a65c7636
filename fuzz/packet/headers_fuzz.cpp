// Any bytes as a packet from the host or a peer: every reader of the packet toolkit must stay
// inside the buffer, and the checksum must equal a plain 16-bit ones' complement sum.
#include <cstddef>
#include <cstdint>

#include "packet/checksum.h"
#include "packet/headers.h"

using namespace norvan::packet;

namespace {

uint16_t plainChecksum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
  return ChecksumFinish(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> p(data, size);
  if (auto ip = IPHeader::Parse(p)) {
    volatile uint8_t sink = ip->Protocol() ^ ip->SourceBytes()[0] ^ ip->DestinationBytes()[ip->AddressLen() - 1];
    (void)sink;
    (void)ip->Source();
    (void)ip->StatedLength();
    (void)ip->IsFragment();
    auto t = ip->Transport();
    if (t.data() + t.size() > data + size) __builtin_trap();
    if (std::size_t n = TCPHeaderLen(t); n > t.size()) __builtin_trap();
  }
  auto payload = UDPPayloadOf(p);
  if (!payload.empty() && payload.data() + payload.size() > data + size) __builtin_trap();
  (void)DestinationPortOf(p);
  (void)ICMPv4EchoReplyIdentifier(p);
  (void)DestinationOf(p);
  (void)ProtocolOf(p);
  if (Checksum(p) != plainChecksum(data, size)) __builtin_trap();
  // Summed in two pieces split at an even length, the same.
  const size_t half = size / 4 * 2;
  if (ChecksumFinish(ChecksumAdd(ChecksumAdd(0, data, half), data + half, size - half)) != plainChecksum(data, size)) {
    __builtin_trap();
  }
  return 0;
}
