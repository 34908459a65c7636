#include <vector>

#include <gtest/gtest.h>

#include "netstack/link_endpoint.h"
#include "netstack/packet.h"
#include "netstack/stack.h"

namespace norvan::netstack {
namespace {

using Bytes = std::vector<uint8_t>;

// Packets built and checksummed by a separate Python script (struct and a plain 16-bit
// ones' complement sum), so that a shared mistake in our checksum code cannot hide.
const Bytes kUDP4 = {0x45, 0x00, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x66, 0xc9, 0x0a,
                     0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x9c, 0x40, 0x00, 0x35, 0x00, 0x0d,
                     0x0b, 0x8a, 0x68, 0x65, 0x6c, 0x6c, 0x6f};
const Bytes kICMP4 = {0x45, 0x00, 0x00, 0x26, 0x00, 0x01, 0x00, 0x00, 0x40, 0x01, 0x66, 0xd4, 0x0a,
                      0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x08, 0x00, 0xb1, 0xf2, 0x00, 0x07,
                      0x00, 0x01, 0x76, 0x65, 0x7a, 0x61, 0x64, 0x65, 0x7a, 0x6f, 0x76, 0x69};
const Bytes kUDP6 = {0x60, 0x00, 0x00, 0x00, 0x00, 0x0d, 0x11, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x9c, 0x40,
                     0x00, 0x35, 0x00, 0x0d, 0x25, 0x88, 0x68, 0x65, 0x6c, 0x6c, 0x6f};
const Bytes kICMP6 = {0x60, 0x00, 0x00, 0x00, 0x00, 0x12, 0x3a, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x02, 0x80, 0x00, 0x3f, 0xa1, 0x00, 0x07, 0x00, 0x01, 0x76, 0x65, 0x7a, 0x61,
                      0x64, 0x65, 0x7a, 0x6f, 0x76, 0x69};

// The stack's packets must equal the independently built ones byte for byte.
TEST(Checksum, StackOutputMatchesIndependentPackets) {
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    bool icmp;
    const Bytes* want;
  } cases[] = {
      {"udp4", "10.0.0.1", "10.0.0.2", false, &kUDP4},
      {"icmp4", "10.0.0.1", "10.0.0.2", true, &kICMP4},
      {"udp6", "fd00::1", "fd00::2", false, &kUDP6},
      {"icmp6", "fd00::1", "fd00::2", true, &kICMP6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_shared<LinkEndpoint>(LinkEndpoint::Options{.queueLen = 4, .mtu = 1500, .headroom = 0});
    auto stack = Stack::New();
    IPAddr src = *IPAddr::Parse(c.src), dst = *IPAddr::Parse(c.dst);
    ASSERT_TRUE(stack->CreateNIC(1, link));
    ASSERT_TRUE(stack->AddAddress(1, src));
    ASSERT_TRUE(stack->AddRoute(*Prefix::Parse(src.Is4() ? "0.0.0.0/0" : "::/0"), 1));
    if (c.icmp) {
      auto ep = stack->NewICMP(src.family());
      ASSERT_TRUE(ep);
      ASSERT_TRUE((*ep)->Bind(src, 7));
      Bytes msg = {uint8_t(src.Is4() ? 8 : 128), 0, 0xaa, 0xbb, 0, 0, 0, 1};
      for (char ch : std::string("vezadezovi")) msg.push_back(uint8_t(ch));
      ASSERT_TRUE((*ep)->WriteTo(msg, dst));
    } else {
      auto conn = stack->ListenUDP(AddrPort{src, 40000});
      ASSERT_TRUE(conn);
      const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
      ASSERT_TRUE((*conn)->WriteTo(hello, AddrPort{dst, 53}));
    }
    auto out = link->TryReadOutbound();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, *c.want);
  }
}

// Checksums are verified on input: the good packets parse, one flipped payload bit makes
// each one malformed.
TEST(Checksum, InputVerification) {
  for (const Bytes* p : {&kUDP4, &kICMP4, &kUDP6, &kICMP6}) {
    Bytes packet = *p;
    // Turn the packet around so that it is addressed to the stack below.
    bool v4 = (packet[0] >> 4) == 4;
    auto link = std::make_shared<LinkEndpoint>(LinkEndpoint::Options{});
    auto stack = Stack::New();
    ASSERT_TRUE(stack->CreateNIC(1, link));
    ASSERT_TRUE(stack->AddAddress(1, *IPAddr::Parse(v4 ? "10.0.0.2" : "fd00::2")));
    ASSERT_TRUE(stack->AddRoute(*Prefix::Parse(v4 ? "0.0.0.0/0" : "::/0"), 1));
    auto conn = stack->ListenUDP(AddrPort{*IPAddr::Parse(v4 ? "10.0.0.2" : "fd00::2"), 53});
    ASSERT_TRUE(conn);
    EXPECT_TRUE(link->InjectInbound(packet));  // a UDP datagram queued or an echo answered
    packet.back() ^= 0x01;
    EXPECT_FALSE(link->InjectInbound(packet));
    EXPECT_EQ(stack->Stats().malformed, 1u);
  }
}

}  // namespace
}  // namespace norvan::netstack
