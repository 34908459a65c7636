// Segmenting the kernel's TCP super-packets and coalescing a batch back into them: headers,
// sequence numbers, flags and checksums, for IPv4 and IPv6, and the cases that must not
// coalesce.
#include <cstring>

#include <gtest/gtest.h>

#include "packet/checksum.h"
#include "tun/offload.h"

namespace norvan::tun::offload {
namespace {

using packet::ChecksumAdd;
using packet::ChecksumFold;

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kCwr = 0x80, kSyn = 0x02;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Brace-initialised in field order, so Flow{v6} changes only the IP version and {false, 1001,
// 2000} differs from the default only in its source port, which is enough to make it another flow.
struct Flow {
  bool v6 = false;
  uint16_t sport = 1000, dport = 2000;
};

std::size_t ipLen(bool v6) { return v6 ? 40 : 20; }

// Sums the source and destination addresses in one stretch, 32 bytes from offset 8 for IPv6 or 8
// bytes from offset 12 for IPv4, then adds protocol 6 and the TCP length as two 16-bit halves. The
// sum is returned unfolded so that callers can go on adding the TCP bytes to it.
uint64_t pseudo(const uint8_t* ip, bool v6, uint32_t tcpLen) {
  uint64_t s = v6 ? ChecksumAdd(0, ip + 8, 32) : ChecksumAdd(0, ip + 12, 8);
  return s + 6 + (tcpLen >> 16) + (tcpLen & 0xffff);
}

// A TCP packet with 12 bytes of options; `partial` leaves the checksum as the kernel does
// for offload (pseudo-header sum only), otherwise it is complete.
std::vector<uint8_t> tcpPacket(const Flow& f, uint32_t seq, uint8_t flags, std::size_t payload, bool partial,
                               uint8_t fill = 0) {
  const std::size_t ip = ipLen(f.v6), tcp = 32;
  // The vector starts zeroed, and both checksum calculations below rely on that: their own two
  // bytes must count as zero while the sum is taken.
  std::vector<uint8_t> p(ip + tcp + payload);
  if (f.v6) {
    p[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header, while the IPv4 total length below
    // covers the whole packet.
    p[4] = static_cast<uint8_t>((tcp + payload) >> 8);
    p[5] = static_cast<uint8_t>(tcp + payload);
    p[6] = 6;
    p[7] = 64;
    p[23] = 1;  // fd00::1 -> fd00::2
    p[8] = 0xfd;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0;
    // The split test expects this id to go up by one per segment, from 100 to 103.
    p[5] = 100;  // id
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(p.data() + 12, addrs, 8);
    // This has to follow every other write to the IPv4 header, since a later change would not be
    // covered by the sum.
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, p.data(), 20)));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
  }
  uint8_t* t = p.data() + ip;
  t[0] = static_cast<uint8_t>(f.sport >> 8);
  t[1] = static_cast<uint8_t>(f.sport);
  t[2] = static_cast<uint8_t>(f.dport >> 8);
  t[3] = static_cast<uint8_t>(f.dport);
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  t[11] = 5;  // ack
  // The header length is counted in 32-bit words: 8 words are 32 bytes, the 20 fixed ones plus 12
  // of options.
  t[12] = 8 << 4;
  t[13] = flags;
  t[14] = 1;  // window
  t[20] = 1;  // NOP NOP timestamps
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;
  t[27] = 7;
  // The pattern repeats every 256 bytes, which 1400 is not a multiple of, so segments start with
  // different bytes: with fill 0, offset 0 holds 0 and offset 1400 holds 1400 * 7 mod 256 = 72.
  // Swapped or shifted payload therefore shows up in a comparison.
  for (std::size_t i = 0; i < payload; ++i) t[tcp + i] = static_cast<uint8_t>(fill + i * 7);
  uint64_t sum = pseudo(p.data(), f.v6, static_cast<uint32_t>(tcp + payload));
  // The partial form is stored without the final complement, because whoever finishes it adds the
  // TCP bytes to it first and complements only then.
  uint16_t c = partial ? ChecksumFold(sum) : static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(sum, t, tcp + payload)));
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return p;
}

// Sums the data with its stored checksum included; as that is the complement of the rest, an
// intact packet folds to 0xffff. IPv6 has no header checksum, so only the TCP part is checked
// there. The length must be exact, because it also enters the pseudo-header.
bool checksumsValid(const uint8_t* p, std::size_t len, bool v6) {
  if (!v6 && ChecksumFold(ChecksumAdd(0, p, 20)) != 0xffff) return false;
  std::size_t ip = ipLen(v6);
  uint64_t sum = pseudo(p, v6, static_cast<uint32_t>(len - ip));
  return ChecksumFold(ChecksumAdd(sum, p + ip, len - ip)) == 0xffff;
}

// Output buffers in the shape SplitOffloaded takes. The spans point into storage, so a copied
// Split would still refer to the buffers of the original.
struct Split {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<int> sizes;
  explicit Split(std::size_t n, std::size_t size = 2048) : storage(n, std::vector<uint8_t>(size)), sizes(n) {
    for (auto& s : storage) spans.emplace_back(s);
  }
  // The sizes do not count the headroom, so the packet runs from offset to offset + sizes[i].
  std::vector<uint8_t> packet(std::size_t i, int offset) const {
    return std::vector<uint8_t>(storage[i].begin() + offset, storage[i].begin() + offset + sizes[i]);
  }
};

class OffloadTest : public ::testing::TestWithParam<bool> {};

// The 5000 payload bytes at 1400 per segment give 1400 + 1400 + 1400 + 800, hence the four
// segments expected throughout.
TEST_P(OffloadTest, SegmentsASuperPacketAndCoalescesItBack) {
  const bool v6 = GetParam();
  Flow f{v6};
  const std::size_t ip = ipLen(v6);
  auto super = tcpPacket(f, 4000000000u, kAck | kPsh | kCwr, 5000, true);
  // The checksum starts at the TCP header and its field lies 16 bytes further on; the header
  // length covers IP and TCP with options, which is what gets repeated in front of each segment.
  VirtioNetHdr hdr{kNeedsCsum, v6 ? kGsoTCPv6 : kGsoTCPv4, static_cast<uint16_t>(ip + 32), 1400,
                   static_cast<uint16_t>(ip), 16};
  ASSERT_EQ(SegmentCount(hdr, super), 4);

  Split out(8);
  ASSERT_EQ(SplitOffloaded(hdr, super, 0, out.spans, out.sizes, 16), 4);
  std::vector<uint8_t> payload;
  for (std::size_t i = 0; i < 4; ++i) {
    auto seg = out.packet(i, 16);
    SCOPED_TRACE(i);
    EXPECT_EQ(seg.size(), ip + 32 + (i < 3 ? 1400 : 800));
    EXPECT_TRUE(checksumsValid(seg.data(), seg.size(), v6));
    EXPECT_EQ(be32(seg.data() + ip + 4), 4000000000u + 1400 * i) << "sequence numbers wrap";
    uint8_t flags = seg[ip + 13];
    // PSH marks the end of the data and so belongs on the last segment only, while CWR is a
    // one-time signal that only the first may carry.
    EXPECT_EQ((flags & kPsh) != 0, i == 3);
    EXPECT_EQ((flags & kCwr) != 0, i == 0);
    if (!v6) {
      EXPECT_EQ(be16(seg.data() + 4), 100 + i);
    }
    payload.insert(payload.end(), seg.begin() + static_cast<long>(ip + 32), seg.end());
  }
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), super.begin() + static_cast<long>(ip + 32)));

  // A later call continues with the segments that did not fit.
  Split rest(2);
  ASSERT_EQ(SplitOffloaded(hdr, super, 2, rest.spans, rest.sizes, 16), 2);
  EXPECT_EQ(rest.packet(0, 16), out.packet(2, 16));

  // Coalescing the segments (without CWR, which never coalesces) gives one group whose
  // super-packet splits into the very same segments.
  out.storage[0][16 + ip + 13] &= static_cast<uint8_t>(~kCwr);
  std::vector<std::span<uint8_t>> batch;
  for (std::size_t i = 0; i < 4; ++i) {
    // Each span is cut to headroom plus packet, not the full 2048-byte buffer, since its length is
    // what tells the planner where the packet ends.
    batch.emplace_back(out.storage[i].data(), 16 + static_cast<std::size_t>(out.sizes[i]));
  }
  auto groups = PlanCoalesce(batch, 16);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].packets, (std::vector<int>{0, 1, 2, 3}));
  // Only the headers get room here; the payloads are appended after CoalescedHeaders has filled
  // them in.
  std::vector<uint8_t> merged(ip + 32);
  VirtioNetHdr mh = CoalescedHeaders(groups[0], batch, 16, merged.data());
  EXPECT_EQ(mh.gsoSize, 1400);
  EXPECT_EQ(mh.gsoType, v6 ? kGsoTCPv6 : kGsoTCPv4);
  // Walking the whole batch in order is right only because the one group was just shown to be 0,
  // 1, 2, 3.
  for (auto& b : batch) merged.insert(merged.end(), b.begin() + 16 + static_cast<long>(ip + 32), b.end());
  Split again(4);
  ASSERT_EQ(SplitOffloaded(mh, merged, 0, again.spans, again.sizes, 16), 4);
  for (std::size_t i = 0; i < 4; ++i) {
    auto want = out.packet(i, 16);
    auto got = again.packet(i, 16);
    EXPECT_TRUE(checksumsValid(got.data(), got.size(), v6));
    if (i == 0) {  // we cleared CWR after its checksum was made
      // The new checksum can stand in for the stale one because checksumsValid has just accepted
      // it.
      want[ip + 16] = got[ip + 16];
      want[ip + 17] = got[ip + 17];
    }
    EXPECT_EQ(got, want) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, OffloadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(OffloadPlanTest, OnlyConsecutiveSegmentsOfOneFlowCoalesce) {
  Flow a, b{false, 1001, 2000};
  std::vector<std::vector<uint8_t>> pkts = {
      tcpPacket(a, 0, kAck, 1000, false),         // 0  a starts
      tcpPacket(b, 0, kAck, 1000, false),         // 1  b starts
      tcpPacket(a, 1000, kAck, 1000, false),      // 2  a continues (interleaved is fine)
      tcpPacket(a, 3000, kAck, 1000, false),      // 3  a with a gap: new group
      tcpPacket(b, 1000, kAck | kPsh, 500, false),  // 4  b ends with PSH and a short segment
      tcpPacket(b, 1500, kAck, 500, false),       // 5  after PSH: new group
      tcpPacket(a, 4000, kSyn | kAck, 1000, false),  // 6  flags that never coalesce
      tcpPacket(a, 4000, kAck, 0, false),         // 7  a bare ACK
      tcpPacket(a, 4000, kAck, 1200, false),      // 8  larger than a's segment size: new group
  };
  std::vector<uint8_t> udp = pkts[0];
  udp[9] = 17;  // not TCP
  pkts.push_back(udp);  // 9
  std::vector<std::vector<uint8_t>> framed;
  std::vector<std::span<uint8_t>> batch;
  for (auto& p : pkts) {
    // The 16 zero bytes are the headroom that the offset given to PlanCoalesce skips.
    std::vector<uint8_t> f(16, 0);
    f.insert(f.end(), p.begin(), p.end());
    framed.push_back(std::move(f));
  }
  for (auto& f : framed) batch.emplace_back(f);
  auto groups = PlanCoalesce(batch, 16);
  std::vector<std::vector<int>> got;
  for (auto& g : groups) got.push_back(g.packets);
  // Groups come in the order of their first packets. Packet 2 starts at 1000, where packet 0
  // ended, so it joins across packet 1. Packet 3 starts at 3000 instead of 2000. Packet 8 would
  // follow packet 3 at 4000, but its 1200 bytes exceed that group's 1000.
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{0, 2}, {1, 4}, {3}, {5}, {6}, {7}, {8}, {9}}));
}

TEST(OffloadPlanTest, FinishesChecksumsAndRefusesMalformedPackets) {
  // A UDP packet whose checksum the kernel left to us.
  std::vector<uint8_t> udp(28 + 11);
  udp[0] = 0x45;
  udp[3] = static_cast<uint8_t>(udp.size());
  udp[9] = 17;
  udp[12] = 10, udp[15] = 1, udp[16] = 10, udp[19] = 2;
  udp[25] = static_cast<uint8_t>(8 + 11);
  std::memcpy(udp.data() + 28, "hello world", 11);
  // The pseudo-header here is the addresses, protocol 17 and the UDP length 19, which is 8 header
  // bytes plus 11 of text.
  uint64_t ps = ChecksumAdd(0, udp.data() + 12, 8) + 17 + 19;
  uint16_t partial = ChecksumFold(ps);
  udp[26] = static_cast<uint8_t>(partial >> 8);
  udp[27] = static_cast<uint8_t>(partial);
  // Checksumming starts at byte 20 and the field is 6 bytes on, at bytes 26 and 27 where the
  // partial sum was put.
  VirtioNetHdr h{kNeedsCsum, kGsoNone, 0, 0, 20, 6};
  Split out(1);
  ASSERT_EQ(SplitOffloaded(h, udp, 0, out.spans, out.sizes, 0), 1);
  EXPECT_EQ(ChecksumFold(ChecksumAdd(ps, out.storage[0].data() + 20, 19)), 0xffff);

  // The first byte 0xee gives IP version 14, so the packet cannot be the TCP over IPv4 its header
  // claims. SegmentCount reports such input as 0 and SplitOffloaded as -1.
  std::vector<uint8_t> junk(60, 0xee);
  VirtioNetHdr tso{kNeedsCsum, kGsoTCPv4, 40, 1000, 20, 16};
  EXPECT_EQ(SegmentCount(tso, junk), 0);
  EXPECT_EQ(SplitOffloaded(tso, junk, 0, out.spans, out.sizes, 0), -1);
  // A checksum start of 200 lies beyond the 39-byte packet and must be refused before anything is
  // read there.
  VirtioNetHdr badStart{kNeedsCsum, kGsoNone, 0, 0, 200, 6};
  EXPECT_EQ(SegmentCount(badStart, udp), 0);
}

}  // namespace
}  // namespace norvan::tun::offload
