// The header readers on packets that lie: truncated headers, IPv4 header lengths below the
// minimum or beyond the buffer, IPv6 payload lengths that do not match, fragments.
#include "packet/headers.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace norvan::packet {
namespace {

using Bytes = std::vector<uint8_t>;

// An IPv4 packet of `size` bytes with header length `ihl` words and the given protocol.
Bytes v4(std::size_t size, uint8_t ihl = 5, uint8_t protocol = kProtoUDP) {
  Bytes p(size, 0);
  if (size > 0) p[0] = static_cast<uint8_t>(0x40 | ihl);
  if (size > ipv4::kProtocol) p[ipv4::kProtocol] = protocol;
  if (size >= 4) Store16(p.data() + ipv4::kTotalLength, static_cast<uint16_t>(size));
  if (size >= 20) {
    p[ipv4::kSource] = 10, p[ipv4::kSource + 3] = 1;
    p[ipv4::kDestination] = 10, p[ipv4::kDestination + 3] = 2;
  }
  return p;
}

// An IPv6 packet of `size` bytes whose payload length says `payload`.
Bytes v6(std::size_t size, uint16_t payload, uint8_t next = kProtoUDP) {
  Bytes p(size, 0);
  if (size > 0) p[0] = 0x60;
  if (size >= 8) {
    Store16(p.data() + ipv6::kPayloadLength, payload);
    p[ipv6::kNextHeader] = next;
  }
  if (size >= 40) p[ipv6::kDestination] = 0xfd, p[ipv6::kDestination + 15] = 2;
  return p;
}

Bytes withPorts(Bytes p, std::size_t at, uint16_t src, uint16_t dst) {
  Store16(p.data() + at, src);
  Store16(p.data() + at + 2, dst);
  return p;
}

TEST(IPHeader, FixedHeaderAndHeaderLength) {
  struct Case {
    const char* name;
    Bytes p;
    bool parses;
    std::size_t headerLen;   // when it parses
    std::size_t transport;   // bytes after the header, when it parses
  } cases[] = {
      {"empty", {}, false, 0, 0},
      {"ipv4 of 19 bytes", v4(19), false, 0, 0},
      {"ipv4 of 20 bytes", v4(20), true, 20, 0},
      {"ipv4 with options", v4(40, 6), true, 24, 16},
      {"ipv4 ihl 0", v4(40, 0), true, 0, 0},
      {"ipv4 ihl 4", v4(40, 4), true, 0, 0},
      {"ipv4 ihl 15 beyond the buffer", v4(40, 15), true, 0, 0},
      {"ipv4 ihl 15 exactly the buffer", v4(60, 15), true, 60, 0},
      {"ipv6 of 39 bytes", v6(39, 0), false, 0, 0},
      {"ipv6 of 40 bytes", v6(40, 0), true, 40, 0},
      {"version 5", Bytes(60, 0x55), false, 0, 0},
      {"version 0", Bytes(60, 0x05), false, 0, 0},
  };
  for (const auto& c : cases) {
    auto ip = IPHeader::Parse(c.p);
    ASSERT_EQ(ip.has_value(), c.parses) << c.name;
    if (!ip) continue;
    EXPECT_EQ(ip->HeaderLen(), c.headerLen) << c.name;
    EXPECT_EQ(ip->Transport().size(), c.transport) << c.name;
  }
}

TEST(IPHeader, FieldsAndStatedLengthsThatLie) {
  const Bytes four = v4(28);
  auto a = IPHeader::Parse(four);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Is4());
  EXPECT_EQ(a->Protocol(), kProtoUDP);
  EXPECT_EQ(a->Source(), IPAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(a->Destination(), IPAddr::V4(10, 0, 0, 2));
  EXPECT_EQ(a->AddressLen(), 4u);
  EXPECT_EQ(a->StatedLength(), 28u);

  // IPv6 payload lengths shorter and longer than the buffer are reported as stated; callers
  // compare them with the buffer.
  for (uint16_t payload : {0, 8, 100, 65535}) {
    const Bytes six = v6(48, payload);
    auto b = IPHeader::Parse(six);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Is6());
    EXPECT_EQ(b->StatedLength(), 40u + payload);
    EXPECT_EQ(b->Destination().ToString(), "fd00::2");
    EXPECT_EQ(b->Transport().size(), 8u);
  }
}

TEST(IPHeader, Fragments) {
  struct Case {
    uint16_t field;
    bool fragment;
    bool transportHeader;
  } cases[] = {
      {0x0000, false, true}, {0x4000, false, true},  // DF alone
      {0x2000, true, true},                          // first of several
      {0x0001, true, false}, {0x2010, true, false},  // later ones
  };
  for (const auto& c : cases) {
    auto p = v4(28);
    Store16(p.data() + ipv4::kFragment, c.field);
    auto ip = IPHeader::Parse(p);
    EXPECT_EQ(ip->IsFragment(), c.fragment) << c.field;
    EXPECT_EQ(ip->HasTransportHeader(), c.transportHeader) << c.field;
  }
  const Bytes six = v6(48, 8);
  auto ip6 = IPHeader::Parse(six);
  EXPECT_FALSE(ip6->IsFragment());
  EXPECT_TRUE(ip6->HasTransportHeader());
}

TEST(PacketReaders, PortsPayloadsAndIdentifiers) {
  auto udp = withPorts(v4(28), 20, 5353, 53);
  auto udpOptions = withPorts(v4(32, 6), 24, 1, 5000);
  auto udp6 = withPorts(v6(48, 8), 40, 40000, 51820);
  auto echo = v4(28, 5, kProtoICMPv4);
  Store16(echo.data() + 20 + icmp::kIdentifier, 0xbeef);
  auto request = echo;
  request[20 + icmp::kType] = icmp::kV4EchoRequest;
  struct Case {
    const char* name;
    Bytes p;
    std::optional<uint16_t> port;
    std::size_t udpPayload;
    std::optional<uint16_t> echoID;
  } cases[] = {
      {"udp4", udp, 53, 0, {}},
      {"udp4 with options", udpOptions, 5000, 0, {}},
      {"udp4 cut inside the ports", Bytes(udp.begin(), udp.begin() + 23), {}, 0, {}},
      {"udp4 cut inside the udp header", Bytes(udp.begin(), udp.begin() + 27), 53, 0, {}},
      {"udp4 with payload", [&] { auto p = udp; p.resize(40); return p; }(), 53, 12, {}},
      {"ipv4 ihl 4", withPorts(v4(28, 4), 16, 1, 2), {}, 0, {}},
      {"ipv4 options beyond the packet", v4(24, 15), {}, 0, {}},
      {"udp6", udp6, 51820, 0, {}},
      {"ipv6 of 43 bytes", v6(43, 3), {}, 0, {}},
      {"tcp4 has ports but no udp payload", withPorts(v4(40, 5, kProtoTCP), 20, 1, 443), 443, 0, {}},
      {"echo reply", echo, 0, 0, 0xbeef},
      {"echo request", request, 0, 0, {}},
      {"echo reply cut", Bytes(echo.begin(), echo.begin() + 27), 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DestinationPortOf(c.p), c.port) << c.name;
    EXPECT_EQ(UDPPayloadOf(c.p).size(), c.udpPayload) << c.name;
    EXPECT_EQ(ICMPv4EchoReplyIdentifier(c.p), c.echoID) << c.name;
  }
  // A UDP packet with a full header but nothing after it has an empty payload that still
  // points into the packet.
  EXPECT_EQ(UDPPayloadOf(udp).data(), udp.data() + 28);
}

TEST(PacketReaders, TCPHeaderLength) {
  struct Case {
    uint8_t dataOffset;
    std::size_t size;
    std::size_t want;
  } cases[] = {
      {5, 20, 20}, {8, 40, 32}, {4, 40, 0}, {0, 40, 0}, {15, 59, 0}, {15, 60, 60}, {5, 19, 0},
  };
  for (const auto& c : cases) {
    Bytes t(c.size, 0);
    if (c.size > tcp::kDataOffset) t[tcp::kDataOffset] = static_cast<uint8_t>(c.dataOffset << 4);
    EXPECT_EQ(TCPHeaderLen(t), c.want) << int(c.dataOffset) << "/" << c.size;
  }
}

// Random bytes, half of them with a plausible version nibble, through every reader: nothing
// may read outside the buffer (the sanitizer builds catch what this cannot).
TEST(PacketReaders, RandomPacketsStayInsideTheBuffer) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    Bytes p(rng() % 80);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    if (!p.empty() && i % 2) p[0] = static_cast<uint8_t>((i % 4 ? 0x40 : 0x60) | (p[0] & 0x0f));
    const auto end = p.data() + p.size();
    if (auto ip = IPHeader::Parse(p)) {
      auto t = ip->Transport();
      EXPECT_LE(t.data() + t.size(), end);
      EXPECT_LE(ip->DestinationBytes() + ip->AddressLen(), end);
    }
    auto payload = UDPPayloadOf(p);
    EXPECT_LE(payload.data() + payload.size(), end);
    (void)DestinationPortOf(p);
    (void)ICMPv4EchoReplyIdentifier(p);
  }
}

}  // namespace
}  // namespace norvan::packet
