/*
 * Checks the rewriting of IPv4 addresses and the flow table that uses it. The first tests call the
 * rewrite functions directly and compare the updated checksums with ones computed from scratch.
 * The later ones drive ExitNodeNAT on a fake clock: an outbound packet gets the tunnel address as
 * its source and leaves a flow behind, and a reply gets the host's address back only while a flow
 * with its protocol and port is alive.
 */
#include "device/nat.h"

#include <gtest/gtest.h>

#include <random>

#include "fakes/packets.h"
#include "logger/logger.h"

namespace norvan::device {
namespace {

using fakes::get16;
using fakes::IP;
using fakes::IPv4HeaderChecksum;
using fakes::IPv4Packet;
using fakes::IPv4TransportChecksum;
using namespace std::chrono_literals;

// Outbound packets start with kHost as source and should leave with kTunnel; replies come from
// kExit to kTunnel and should end at kHost.
const IPAddr kHost = IP("192.168.1.20");
const IPAddr kTunnel = IP("100.64.0.2");
const IPAddr kExit = IP("100.64.0.1");

// The bytes differ from one another, wrapping at 256, so a shifted or overwritten payload shows up
// in a comparison.
std::vector<uint8_t> payload(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// Compares the stored checksums with a full computation, whatever route the packet took to get
// here.
void expectChecksumsValid(const std::vector<uint8_t>& p) {
  EXPECT_EQ(get16(p, 10), IPv4HeaderChecksum(p));
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24.
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  // TCP keeps its checksum 16 bytes into its header and UDP 6 bytes in. Over IPv4 a UDP checksum
  // of 0 means that none was sent, so there is nothing to compare.
  if (p[9] == 6) {
    EXPECT_EQ(get16(p, ihl + 16), IPv4TransportChecksum(p));
  } else if (p[9] == 17 && get16(p, ihl + 6) != 0) {
    EXPECT_EQ(get16(p, ihl + 6), IPv4TransportChecksum(p));
  }
}

// Every rewrite must leave checksums equal to a from-scratch computation; random addresses
// and payloads exercise the carries of the incremental update.
TEST(NatRewriteTest, ChecksumsMatchAFullRecomputation) {
  // The fixed seed makes a failing packet number repeatable.
  std::mt19937 rng(7);
  auto randomAddr = [&] {
    return IPAddr::V4(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
  };
  // The remainders by 2 and 3 together cover both protocols with both rewrites: packet 0 is UDP
  // with a new destination, 1 TCP with a new source, 2 UDP source, 3 TCP destination.
  for (int i = 0; i < 500; ++i) {
    uint8_t proto = i % 2 ? 6 : 17;
    auto p = IPv4Packet(proto, randomAddr(), randomAddr(), uint16_t(rng()), uint16_t(rng()),
                        payload(rng() % 64, uint8_t(i)));
    auto target = randomAddr();
    bool source = i % 3 != 0;
    bool changed = source ? FixIPv4Source(p, target) : FixIPv4Dest(p, target);
    ASSERT_TRUE(changed);
    EXPECT_EQ(IPAddr::FromV4Bytes(p.data() + (source ? 12 : 16)), target);
    expectChecksumsValid(p);
    // Stops at the first bad packet and names it, instead of repeating the failure for the rest of
    // the 500.
    if (HasFailure()) FAIL() << "packet " << i;
  }
}

TEST(NatRewriteTest, ZeroUdpChecksumStaysZeroAndOptionsAreSkipped) {
  auto p = IPv4Packet(17, kHost, kExit, 5000, 53, payload(10, 1));
  // The UDP checksum sits at 20 + 6 = 26. Updating a 0 as if it were a sum would turn "no
  // checksum" into a wrong one.
  p[26] = p[27] = 0;
  ASSERT_TRUE(FixIPv4Source(p, kTunnel));
  EXPECT_EQ(get16(p, 26), 0);
  expectChecksumsValid(p);

  // A header with 4 bytes of options: the UDP checksum is found after them.
  auto plain = IPv4Packet(17, kHost, kExit, 5000, 53, payload(10, 2));
  std::vector<uint8_t> withOptions(plain.begin(), plain.begin() + 20);
  withOptions.insert(withOptions.end(), {1, 1, 1, 0});  // NOP NOP NOP EOL
  withOptions.insert(withOptions.end(), plain.begin() + 20, plain.end());
  // Six words of header, 24 bytes. This and the total length have to be set before the header
  // checksum, which covers both.
  withOptions[0] = 0x46;
  fakes::put16(withOptions, 2, uint16_t(withOptions.size()));
  fakes::put16(withOptions, 10, IPv4HeaderChecksum(withOptions));
  fakes::put16(withOptions, 26 + 4, IPv4TransportChecksum(withOptions));
  ASSERT_TRUE(FixIPv4Dest(withOptions, kTunnel));
  expectChecksumsValid(withOptions);
}

TEST(NatRewriteTest, LaterFragmentsKeepTheirPayload) {
  auto p = IPv4Packet(6, kHost, kExit, 5000, 443, payload(40, 3));
  // The offset is 1480 bytes, so this fragment has no TCP header. Treating bytes 36 and 37 as the
  // TCP checksum would corrupt data; only the IP header may change.
  fakes::put16(p, 6, 185);  // fragment offset 185*8: the bytes after the header are data
  fakes::put16(p, 10, IPv4HeaderChecksum(p));
  std::vector<uint8_t> data(p.begin() + 20, p.end());
  ASSERT_TRUE(FixIPv4Source(p, kTunnel));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 20, p.end()), data);
  EXPECT_EQ(get16(p, 10), IPv4HeaderChecksum(p));
}

TEST(NatRewriteTest, UnfitPacketsAreLeftAlone) {
  auto udp = IPv4Packet(17, kHost, kExit, 1, 2, payload(4, 0));
  auto longIHL = udp;
  // 15 words claim a 60-byte header in a 32-byte packet; the 0x44 below claims 16 bytes, less than
  // the minimum of 20.
  longIHL[0] = 0x4f;
  auto shortIHL = udp;
  shortIHL[0] = 0x44;
  std::vector<uint8_t> truncated(udp.begin(), udp.begin() + 19);
  auto v6 = fakes::IPv6UDP(IP("fd00::1"), IP("fd00::2"), 1, 2, "x");
  std::vector<uint8_t> empty;
  for (auto* p : {&longIHL, &shortIHL, &truncated, &v6, &empty}) {
    auto before = *p;
    EXPECT_FALSE(FixIPv4Source(*p, kTunnel));
    EXPECT_FALSE(FixIPv4Dest(*p, kTunnel));
    // A refusal must leave the bytes exactly as they were, with no half-finished rewrite.
    EXPECT_EQ(*p, before);
  }
  // A UDP header cut short still gets its addresses and header checksum fixed.
  std::vector<uint8_t> shortUdp(udp.begin(), udp.begin() + 24);
  // The UDP checksum would be at bytes 26 and 27, past the end of these 24, so it is left out of
  // the update.
  EXPECT_TRUE(FixIPv4Source(shortUdp, kTunnel));
  EXPECT_EQ(get16(shortUdp, 10), IPv4HeaderChecksum(shortUdp));
  EXPECT_FALSE(FixIPv4Source(udp, IP("fd00::1")));  // not an IPv4 target
}

TEST(NatRewriteTest, SourceEquals) {
  auto p = IPv4Packet(17, kExit, kTunnel, 1, 2, payload(1, 0));
  EXPECT_TRUE(IPv4SourceEquals(p, kExit));
  EXPECT_FALSE(IPv4SourceEquals(p, kTunnel));
  // The source address ends at byte 15, so the first 16 bytes are enough to compare it and 15 are
  // not.
  EXPECT_TRUE(IPv4SourceEquals(std::span(p).first(16), kExit));
  EXPECT_FALSE(IPv4SourceEquals(std::span(p).first(15), kExit));
  EXPECT_FALSE(IPv4SourceEquals(fakes::IPv6UDP(IP("fd00::1"), IP("fd00::2"), 1, 2, "x"), kExit));
}

class ExitNodeNATTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetOutput(log_); }
  // The logger is global, so stdout is put back before the next test.
  void TearDown() override { logger::SetOutput(logger::StdoutWriter()); }

  std::vector<uint8_t> outbound(uint8_t proto, uint16_t sport) {
    return IPv4Packet(proto, kHost, kExit, sport, 443, payload(8, 1));
  }
  std::vector<uint8_t> reply(uint8_t proto, uint16_t dport) {
    return IPv4Packet(proto, kExit, kTunnel, 443, dport, payload(8, 2));
  }

  // Declared before nat_, which is constructed with it.
  FakeClock clock_;
  ExitNodeNAT nat_{clock_};
  std::shared_ptr<logger::StringWriter> log_ = std::make_shared<logger::StringWriter>();
};

TEST_F(ExitNodeNATTest, RepliesToKnownFlowsAreTranslatedBack) {
  auto out = outbound(6, 40000);
  ASSERT_TRUE(nat_.FixOutboundSource(out, kTunnel));
  EXPECT_TRUE(IPv4SourceEquals(out, kTunnel));
  EXPECT_NE(log_->Text().find("ExitNodeNAT: corrected outbound source for proto=6 port=40000"), std::string::npos);

  auto in = reply(6, 40000);
  ASSERT_TRUE(nat_.FixInboundDest(in, kHost));
  EXPECT_EQ(IPAddr::FromV4Bytes(in.data() + 16), kHost);
  expectChecksumsValid(in);

  // Each of these differs from the known flow in one part of the key only, the port or the
  // protocol, and must stay addressed to the tunnel.
  auto otherPort = reply(6, 40001);
  auto otherProto = reply(17, 40000);
  EXPECT_FALSE(nat_.FixInboundDest(otherPort, kHost));
  EXPECT_FALSE(nat_.FixInboundDest(otherProto, kHost));
  EXPECT_EQ(IPAddr::FromV4Bytes(otherPort.data() + 16), kTunnel);
}

TEST_F(ExitNodeNATTest, AlreadyTranslatedPacketLeavesTheTableAlone) {
  auto out = IPv4Packet(17, kTunnel, kExit, 5000, 53, payload(4, 0));
  auto before = out;
  // The source is already the tunnel address, so there is nothing to translate back later and no
  // flow is recorded.
  EXPECT_FALSE(nat_.FixOutboundSource(out, kTunnel));
  EXPECT_EQ(out, before);
  EXPECT_EQ(nat_.FlowCount(), 0u);
}

TEST_F(ExitNodeNATTest, FlowsExpireAfterFiveMinutesWithoutRefresh) {
  auto out = outbound(17, 5353);
  ASSERT_TRUE(nat_.FixOutboundSource(out, kTunnel));

  // A reply refreshes the flow, so 200 s + 200 s stays alive.
  clock_.Advance(200s);
  auto in = reply(17, 5353);
  EXPECT_TRUE(nat_.FixInboundDest(in, kHost));
  // The reply is built anew each time, because the translation has overwritten its destination.
  clock_.Advance(200s);
  in = reply(17, 5353);
  EXPECT_TRUE(nat_.FixInboundDest(in, kHost));

  clock_.Advance(301s);
  in = reply(17, 5353);
  EXPECT_FALSE(nat_.FixInboundDest(in, kHost));
  EXPECT_EQ(IPAddr::FromV4Bytes(in.data() + 16), kTunnel);
  // The late reply itself removes the expired flow, with no new outbound packet needed.
  EXPECT_EQ(nat_.FlowCount(), 0u);
  EXPECT_NE(log_->Text().find("WARN: "), std::string::npos);
  EXPECT_NE(log_->Text().find("ExitNodeNAT: entry for proto=17 port=5353 expired before a reply arrived on it - "
                              "that flow's replies will be dropped by the OS from here on"),
            std::string::npos);
}

TEST_F(ExitNodeNATTest, NewFlowsPruneExpiredOnes) {
  for (uint16_t port = 1000; port < 1010; ++port) {
    auto out = outbound(6, port);
    nat_.FixOutboundSource(out, kTunnel);
  }
  EXPECT_EQ(nat_.FlowCount(), 10u);
  // All ten flows are now past 300 s, and recording the one for port 2000 clears them out, which
  // keeps the table from growing with dead flows.
  clock_.Advance(301s);
  auto out = outbound(6, 2000);
  nat_.FixOutboundSource(out, kTunnel);
  EXPECT_EQ(nat_.FlowCount(), 1u);
}

}  // namespace
}  // namespace norvan::device
