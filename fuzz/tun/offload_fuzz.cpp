// The input is a batch of packets (each: a length byte pair, then the bytes). The batch is
// planned for coalescing; every coalesced group must split back into its own packets'
// payloads (a differential check), and the first packet is also split as if the kernel had
// read it with the input's first ten bytes as its virtio-net header.
#include <cstring>
#include <vector>

#include "tun/offload.h"

using namespace norvan::tun::offload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  constexpr int kOffset = 16;
  std::vector<std::vector<uint8_t>> packets;
  for (std::size_t at = 0; at + 2 <= size && packets.size() < 128;) {
    std::size_t len = std::min<std::size_t>(size - at - 2, std::size_t{data[at]} << 8 | data[at + 1]);
    std::vector<uint8_t> p(kOffset);
    p.insert(p.end(), data + at + 2, data + at + 2 + len);
    packets.push_back(std::move(p));
    at += 2 + len;
  }
  std::vector<std::span<uint8_t>> batch(packets.begin(), packets.end());

  static std::vector<std::vector<uint8_t>> out(64, std::vector<uint8_t>(kMaxPacket + kOffset));
  std::vector<std::span<uint8_t>> outSpans(out.begin(), out.end());
  std::vector<int> sizes(out.size());

  for (const WriteGroup& g : PlanCoalesce(batch, kOffset)) {
    if (g.packets.size() < 2) continue;
    std::size_t hl = std::size_t{g.ipHeaderLen} + g.tcpHeaderLen;
    std::vector<uint8_t> super(hl);
    VirtioNetHdr h = CoalescedHeaders(g, batch, kOffset, super.data());
    for (int i : g.packets) {
      auto& b = batch[static_cast<std::size_t>(i)];
      super.insert(super.end(), b.begin() + kOffset + static_cast<long>(hl), b.end());
    }
    int n = SplitOffloaded(h, super, 0, outSpans, sizes, kOffset);
    if (n != static_cast<int>(g.packets.size())) __builtin_trap();
    for (int k = 0; k < n; ++k) {
      auto& orig = batch[static_cast<std::size_t>(g.packets[static_cast<std::size_t>(k)])];
      std::size_t len = orig.size() - kOffset;
      if (static_cast<std::size_t>(sizes[static_cast<std::size_t>(k)]) != len) __builtin_trap();
      if (std::memcmp(out[static_cast<std::size_t>(k)].data() + kOffset + hl, orig.data() + kOffset + hl, len - hl) != 0) {
        __builtin_trap();
      }
    }
  }

  if (size >= kVirtioNetHdrLen) {
    VirtioNetHdr h = VirtioNetHdr::Decode(data);
    std::span<const uint8_t> pkt(data + kVirtioNetHdrLen, std::min(size - kVirtioNetHdrLen, kMaxPacket));
    if (SegmentCount(h, pkt) > 0) (void)SplitOffloaded(h, pkt, 0, outSpans, sizes, kOffset);
  }
  return 0;
}
