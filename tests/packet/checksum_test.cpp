// The Internet checksum against sums computed apart from this code (a plain 16-bit ones'
// complement sum in Python), the pseudo-header, and the incremental update against a full
// recomputation.
#include "packet/checksum.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "packet/headers.h"

namespace norvan::packet {
namespace {

using Bytes = std::vector<uint8_t>;

// A TCP SYN with an MSS option, 192.168.1.10:51514 -> 93.184.216.34:443, DF set; header
// checksum 0x26f5, TCP checksum 0x7f33.
const Bytes kSyn = {0x45, 0x00, 0x00, 0x30, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0x26, 0xf5, 0xc0, 0xa8, 0x01, 0x0a,
                    0x5d, 0xb8, 0xd8, 0x22, 0xc9, 0x3a, 0x01, 0xbb, 0x1a, 0x2b, 0x3c, 0x4d, 0x00, 0x00, 0x00, 0x00,
                    0x60, 0x02, 0xfa, 0xf0, 0x7f, 0x33, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x04, 0x02};

TEST(Checksum, KnownHeaderAndOddLengths) {
  // The IPv4 header example that textbooks use, with its checksum b861 in place.
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Checksum(header), 0);
  header[10] = header[11] = 0;
  EXPECT_EQ(Checksum(header), 0xb861);
  // Odd lengths pad with a zero byte; every length from 0 to 9 takes the 4-, 2- and 1-byte
  // tails of the word loop.
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const uint16_t want[] = {0xffff, 0xfeff, 0xfefd, 0xfbfd, 0xfbf9, 0xf6f9, 0xf6f3,
                           0xeff3, 0xefeb, 0xe6eb};
  for (std::size_t n = 0; n <= data.size(); ++n) {
    EXPECT_EQ(Checksum({data.data(), n}), want[n]) << n;
  }
}

TEST(Checksum, RealTCPPacketWithPseudoHeader) {
  std::span<const uint8_t> p = kSyn;
  EXPECT_EQ(Checksum(p.first(20)), 0);
  auto ip = IPHeader::Parse(p);
  ASSERT_TRUE(ip);
  const auto t = ip->Transport();
  const uint64_t pseudo = PseudoHeaderSum({ip->SourceBytes(), 4}, {ip->DestinationBytes(), 4}, kProtoTCP,
                                          static_cast<uint32_t>(t.size()));
  EXPECT_EQ(PseudoHeaderSum(ip->Source(), ip->Destination(), kProtoTCP, static_cast<uint32_t>(t.size())), pseudo);
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(pseudo, t)), 0);
  EXPECT_EQ(ChecksumFold(ChecksumAdd(pseudo, t)), 0xffff);
  // Summed in pieces (even lengths but the last), the same.
  Bytes zeroed(t.begin(), t.end());
  zeroed[tcp::kChecksum] = zeroed[tcp::kChecksum + 1] = 0;
  const uint64_t pieces = ChecksumAdd(ChecksumAdd(pseudo, zeroed.data(), 20), zeroed.data() + 20, 8);
  EXPECT_EQ(ChecksumFinish(pieces), 0x7f33);
}

// Lengths across the 16-, 4-, 2- and 1-byte steps and alignments, against the plain sum.
TEST(Checksum, EqualsThePlainSumForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  Bytes buf(1600);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t n = 0; n < 200; ++n) {
      uint64_t plain = 0;
      for (std::size_t i = 0; i < n; i += 2) {
        plain += static_cast<uint32_t>(buf[offset + i] << 8 | (i + 1 < n ? buf[offset + i + 1] : 0));
      }
      ASSERT_EQ(ChecksumFinish(ChecksumAdd(0, {buf.data() + offset, n})), ChecksumFinish(plain))
          << "offset " << offset << " length " << n;
    }
  }
  // A long run of 0xff words exercises the carries of the wide accumulator.
  Bytes ones(65534, 0xff);
  EXPECT_EQ(ChecksumFold(ChecksumAdd(0, ones)), 0xffff);
}

TEST(Checksum, UpdateEqualsRecomputation) {
  Bytes p = kSyn;
  const uint8_t newSource[] = {10, 64, 0, 7};
  const uint16_t patched = ChecksumUpdate(Load16(p.data() + ipv4::kChecksum), {p.data() + ipv4::kSource, 4},
                                          newSource);
  std::copy(std::begin(newSource), std::end(newSource), p.begin() + ipv4::kSource);
  Store16(p.data() + ipv4::kChecksum, 0);
  EXPECT_EQ(patched, Checksum({p.data(), 20}));
}

}  // namespace
}  // namespace norvan::packet
