/*
 * Drives whole Stack objects through their sockets and link endpoints, with no real network
 * device. The TwoStacks fixture joins two stacks with forwarding threads, so a write on one side
 * crosses as an IP packet to a socket on the other; the plain tests use stacks on their own and
 * inspect the link's queue or inject packets built by hand. Setup runs from the NIC to its
 * addresses and routes, and then to sockets. Delivery between the two stacks is asynchronous, so
 * waits there are bounded by deadlines.
 */
#include "netstack/stack.h"

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "netstack/packet.h"

namespace norvan::netstack {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The parse result is dereferenced unchecked, so s must be a valid address literal.
IPAddr IP(const char* s) { return *IPAddr::Parse(s); }

struct Node {
  std::shared_ptr<LinkEndpoint> link;
  std::shared_ptr<Stack> stack;
};

// Builds a stack with NIC 1, the given addresses and a default route for each family, so that any
// destination leaves through the link. The NIC comes first because AddAddress fails with "unknown
// nic" without it. Checks are EXPECT and not ASSERT, since ASSERT needs a function that returns
// void.
Node MakeNode(std::initializer_list<const char*> addrs, LinkEndpoint::Options opts = {}) {
  Node n{std::make_shared<LinkEndpoint>(opts), Stack::New()};
  EXPECT_TRUE(n.stack->CreateNIC(1, n.link));
  for (const char* a : addrs) EXPECT_TRUE(n.stack->AddAddress(1, IP(a)));
  EXPECT_TRUE(n.stack->AddRoute(*Prefix::Parse("0.0.0.0/0"), 1));
  EXPECT_TRUE(n.stack->AddRoute(*Prefix::Parse("::/0"), 1));
  return n;
}

// Two stacks whose link endpoints are joined by one forwarding task per direction.
class TwoStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this side asks for headroom explicitly, so the forwarding below has to honour each
    // link's own value.
    a_ = MakeNode({"10.0.0.1", "fd00::1"}, {.queueLen = 256, .mtu = 1420, .headroom = 16});
    b_ = MakeNode({"10.0.0.2", "fd00::2"});
    // Both nodes must be complete before the threads start, because the threads use the links at
    // once.
    wires_.emplace_back([this] { forward(*a_.link, *b_.link); });
    wires_.emplace_back([this] { forward(*b_.link, *a_.link); });
  }
  void TearDown() override {
    // The context must be cancelled before the threads are cleared. Clearing joins them, and
    // forward() ignores the jthread's stop token, so without the cancellation a thread waiting in
    // ReadOutbound would block the join.
    cancel_.cancel();
    wires_.clear();
  }
  void forward(LinkEndpoint& from, LinkEndpoint& to) {
    while (auto p = from.ReadOutbound(cancel_.ctx)) {
      // Outbound packets start with Headroom() reserved bytes. They are cut off here because
      // InjectInbound expects the IP header first.
      to.InjectInbound(std::span<const uint8_t>(*p).subspan(from.Headroom()));
    }
  }

  Node a_, b_;
  CancelableContext cancel_ = WithCancel(Context::Background());
  // Declared last so that it is destroyed first: the threads use the nodes and the context above.
  std::vector<std::jthread> wires_;
};

TEST_F(TwoStacks, UDPExchangeBothFamilies) {
  for (auto [aIP, bIP] : {std::pair{"10.0.0.1", "10.0.0.2"}, std::pair{"fd00::1", "fd00::2"}}) {
    SCOPED_TRACE(aIP);
    auto server = b_.stack->ListenUDP(AddrPort{IP(bIP), 53});
    ASSERT_TRUE(server);
    auto client = a_.stack->DialUDP(AddrPort{IP(aIP), 0}, AddrPort{IP(bIP), 53});
    ASSERT_TRUE(client);
    AddrPort local = (*client)->LocalAddr();
    EXPECT_EQ(local.addr, IP(aIP));
    // Local port 0 asks for an ephemeral port, which is taken from 32768 to 60999.
    EXPECT_GE(local.port, 32768);
    EXPECT_LE(local.port, 60999);

    const Bytes query = {1, 2, 3};
    ASSERT_EQ((*client)->Write(query).value(), 3u);
    Bytes buf(4096);
    (*server)->SetReadDeadline(MonoClock::now() + 2s);
    auto got = (*server)->ReadFrom(buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->n), query);
    // The server sees the client's own address and port, which is what lets it answer with WriteTo
    // below.
    EXPECT_EQ(got->from, local);

    const Bytes answer = {9, 8, 7, 6};
    ASSERT_TRUE((*server)->WriteTo(answer, got->from));
    (*client)->SetReadDeadline(MonoClock::now() + 2s);
    auto n = (*client)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), answer);
  }
}

TEST_F(TwoStacks, ConnectedSocketIgnoresOtherSenders) {
  auto client = a_.stack->DialUDP(AddrPort{IP("10.0.0.1"), 0}, AddrPort{IP("10.0.0.2"), 53});
  auto stranger = b_.stack->ListenUDP(AddrPort{IP("10.0.0.2"), 54});
  auto server = b_.stack->ListenUDP(AddrPort{IP("10.0.0.2"), 53});
  ASSERT_TRUE(client && stranger && server);
  // The stranger sends first over the same wire. If its packet were accepted, the read below would
  // return 1 and not 2.
  ASSERT_TRUE((*stranger)->WriteTo(Bytes{1}, (*client)->LocalAddr()));
  ASSERT_TRUE((*server)->WriteTo(Bytes{2}, (*client)->LocalAddr()));
  Bytes buf(16);
  (*client)->SetReadDeadline(MonoClock::now() + 2s);
  auto n = (*client)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[0], 2);
  (*client)->SetReadDeadline(MonoClock::now() + 50ms);
  // A second read that times out shows that the stranger's packet was dropped and not just
  // delivered late.
  auto again = (*client)->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::Timeout));
  EXPECT_EQ(again.error().message(), "i/o timeout");
}

TEST_F(TwoStacks, ICMPEchoBothFamilies) {
  for (auto [aIP, bIP] : {std::pair{"10.0.0.1", "10.0.0.2"}, std::pair{"fd00::1", "fd00::2"}}) {
    SCOPED_TRACE(aIP);
    auto ep = a_.stack->NewICMP(IP(aIP).family());
    ASSERT_TRUE(ep);
    // For ICMP the port field carries the echo identifier, and 0 lets the stack choose one.
    ASSERT_TRUE((*ep)->Bind(IP(aIP), 0));
    uint16_t ident = (*ep)->LocalAddr().port;
    EXPECT_NE(ident, 0);
    ASSERT_TRUE((*ep)->Connect(IP(bIP)));
    // Type 8 is an IPv4 echo request and 128 an IPv6 one. The checksum and identifier are left at
    // zero: the endpoint fills them in, as the reply's bytes 4 and 5 show. The sequence number is
    // 1.
    Bytes request = {uint8_t(IP(aIP).Is4() ? 8 : 128), 0, 0, 0, 0, 0, 0, 1, 'p', 'i', 'n', 'g'};
    ASSERT_TRUE((*ep)->Write(request));
    ASSERT_TRUE((*ep)->WaitReadable(MonoClock::now() + 2s));
    Bytes buf(1500);
    auto got = (*ep)->ReadFrom(buf);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->n, request.size());
    // 0 is the IPv4 echo reply type and 129 the IPv6 one.
    EXPECT_EQ(buf[0], IP(aIP).Is4() ? 0 : 129);  // echo reply
    EXPECT_EQ(Load16(&buf[4]), ident);
    EXPECT_EQ(Load16(&buf[6]), 1);
    EXPECT_EQ(Bytes(buf.begin() + 8, buf.begin() + 12), Bytes({'p', 'i', 'n', 'g'}));
    EXPECT_EQ(got->from.addr, IP(bIP));
    // Nothing else arrives: the wait times out.
    EXPECT_FALSE((*ep)->WaitReadable(MonoClock::now() + 30ms));
  }
}

TEST_F(TwoStacks, EchoReplyForAnotherIdentifierIsNotDelivered) {
  auto mine = a_.stack->NewICMP(IPAddr::Family::V4);
  auto other = a_.stack->NewICMP(IPAddr::Family::V4);
  ASSERT_TRUE((*mine)->Bind(IP("10.0.0.1"), 100));
  ASSERT_TRUE((*other)->Bind(IP("10.0.0.1"), 200));
  // An endpoint can be bound once; even the same address and identifier are refused.
  EXPECT_EQ((*other)->Bind(IP("10.0.0.1"), 200).error().message(), "endpoint is already bound");
  ASSERT_TRUE((*other)->WriteTo(Bytes{8, 0, 0, 0, 0, 0, 0, 1}, IP("10.0.0.2")));
  ASSERT_TRUE((*other)->WaitReadable(MonoClock::now() + 2s));
  // The reply has already reached the other endpoint, so a short wait is enough to show that this
  // one got no copy.
  EXPECT_FALSE((*mine)->WaitReadable(MonoClock::now() + 30ms));
}

TEST(Stack, AddressesPortsAndErrors) {
  Node n = MakeNode({"10.0.0.1"});
  auto& s = *n.stack;
  EXPECT_EQ(s.AddAddress(1, IP("10.0.0.1")).error().message(), "duplicate address");
  EXPECT_EQ(s.AddAddress(2, IP("10.0.0.9")).error().message(), "unknown nic");
  EXPECT_EQ(s.CreateNIC(1, std::make_shared<LinkEndpoint>(LinkEndpoint::Options{})).error().message(),
            "duplicate nic id");
  EXPECT_EQ(s.ListenUDP(AddrPort{IP("10.0.0.7"), 53}).error().message(), "bad local address");

  auto first = s.ListenUDP(AddrPort{IP("10.0.0.1"), 53});
  ASSERT_TRUE(first);
  EXPECT_EQ(s.ListenUDP(AddrPort{IP("0.0.0.0"), 53}).error().message(), "port is in use");
  // A port is free again once its socket closes.
  (*first)->Close();
  EXPECT_TRUE(s.ListenUDP(AddrPort{IP("10.0.0.1"), 53}));

  // Ephemeral ports of open sockets are distinct.
  std::vector<std::unique_ptr<UDPConn>> conns;
  std::set<uint16_t> ports;
  for (int i = 0; i < 50; ++i) {
    // Keeping the sockets in conns holds their ports; a closed socket would give its port back for
    // reuse.
    conns.push_back(std::move(*s.ListenUDP(AddrPort{IP("10.0.0.1"), 0})));
    ports.insert(conns.back()->LocalAddr().port);
  }
  EXPECT_EQ(ports.size(), 50u);

  // A second address added at run time can be used and removed again.
  ASSERT_TRUE(s.AddAddress(1, IP("10.0.0.5")));
  auto conn = s.DialUDP(AddrPort{IP("10.0.0.5"), 0}, AddrPort{IP("192.0.2.1"), 53});
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Write(Bytes{1}));
  ASSERT_TRUE(s.RemoveAddress(1, IP("10.0.0.5")));
  // The source address is checked on every send, not just when dialling, so a socket that outlives
  // its address starts to fail.
  EXPECT_EQ((*conn)->Write(Bytes{1}).error().message(), "bad local address");
  EXPECT_EQ(s.RemoveAddress(1, IP("10.0.0.5")).error().message(), "bad local address");

  // Without a route, and beyond the MTU, sends fail.
  Node noRoute{std::make_shared<LinkEndpoint>(LinkEndpoint::Options{}), Stack::New()};
  // Set up by hand because MakeNode would add default routes.
  ASSERT_TRUE(noRoute.stack->CreateNIC(1, noRoute.link));
  ASSERT_TRUE(noRoute.stack->AddAddress(1, IP("10.0.0.1")));
  auto lone = noRoute.stack->ListenUDP(AddrPort{IP("10.0.0.1"), 0});
  EXPECT_EQ((*lone)->WriteTo(Bytes{1}, AddrPort{IP("192.0.2.1"), 53}).error().message(), "no route to host");
  EXPECT_EQ((*conn)->Write(Bytes{}).error().message(), "bad local address");
  auto big = s.ListenUDP(AddrPort{IP("10.0.0.1"), 0});
  // The default MTU is 1420. Less 20 bytes of IPv4 header and 8 of UDP header, that leaves 1392
  // bytes of payload: 1393 fails here and 1392 passes below.
  EXPECT_EQ((*big)->WriteTo(Bytes(1420 - 28 + 1), AddrPort{IP("192.0.2.1"), 53}).error().message(),
            "message too long");
  EXPECT_TRUE((*big)->WriteTo(Bytes(1420 - 28), AddrPort{IP("192.0.2.1"), 53}));
}

TEST(Stack, FullLinkQueueFailsTheSend) {
  Node n = MakeNode({"10.0.0.1"}, {.queueLen = 2, .mtu = 1420, .headroom = 0});
  auto conn = n.stack->DialUDP(AddrPort{IP("10.0.0.1"), 0}, AddrPort{IP("192.0.2.1"), 53});
  ASSERT_TRUE((*conn)->Write(Bytes{1}));
  ASSERT_TRUE((*conn)->Write(Bytes{2}));
  // Nothing reads this link, so two packets fill the queue. The third send fails at once and does
  // not wait for space.
  EXPECT_EQ((*conn)->Write(Bytes{3}).error().message(), "no buffer space available");
  // A count of 2 shows that the failed packet was not queued; draining makes room for the next
  // send.
  EXPECT_EQ(n.link->DrainOutbound(), 2u);
  EXPECT_TRUE((*conn)->Write(Bytes{4}));
}

TEST(Stack, LocalDeliveryStaysInsideTheStack) {
  Node n = MakeNode({"10.0.0.1", "10.0.0.2"});
  auto server = n.stack->ListenUDP(AddrPort{IP("10.0.0.2"), 53});
  auto client = n.stack->DialUDP(AddrPort{IP("10.0.0.1"), 0}, AddrPort{IP("10.0.0.2"), 53});
  ASSERT_TRUE((*client)->Write(Bytes{42}));
  Bytes buf(8);
  (*server)->SetReadDeadline(MonoClock::now() + 1s);
  auto got = (*server)->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(buf[0], 42);
  // The destination is one of the stack's own addresses, so the packet never reaches the link.
  EXPECT_EQ(n.link->OutboundQueued(), 0u);
}

TEST(Stack, CloseWakesReadersAndRefusesPackets) {
  Node n = MakeNode({"10.0.0.1"});
  auto conn = n.stack->ListenUDP(AddrPort{IP("10.0.0.1"), 53});
  ASSERT_TRUE(conn);
  // The read has no deadline, so only Close can end it. If Close failed to wake it, the join below
  // would hang.
  std::jthread reader([&] {
    Bytes buf(8);
    auto r = (*conn)->Read(buf);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::Closed));
  });
  // Gives the reader time to block in Read, so that Close finds a waiting reader.
  std::this_thread::sleep_for(20ms);
  n.stack->Close();
  reader.join();
  const uint8_t anything[28] = {0x45};
  EXPECT_FALSE(n.link->InjectInbound(anything));
  EXPECT_FALSE(n.stack->NewUDP(IPAddr::Family::V4));
}

// A well-formed UDP/IPv4 packet to 10.0.0.1:53 that each case then damages.
Bytes GoodUDP(uint8_t dstLastByte = 1) {
  Bytes p = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 9, 10, 0, 0, dstLastByte,
             0x9c, 0x40, 0, 53, 0, 0, 0, 0, 'a', 'b', 'c', 'd'};
  // The lengths go in before the checksums because the checksums cover them. The packet has 20 + 8
  // + 4 = 32 bytes, so the UDP length is 12.
  Store16(&p[2], uint16_t(p.size()));
  Store16(&p[24], uint16_t(p.size() - 20));
  // The checksum field must be zero while the sum is taken, as it is in the initial bytes.
  Store16(&p[10], Checksum({p.data(), 20}));
  // The UDP checksum also covers a pseudo-header with both addresses, protocol 17 and the UDP
  // length, so it depends on dstLastByte too.
  uint64_t s = PseudoHeaderSum(IP("10.0.0.9"), IPAddr::V4(10, 0, 0, dstLastByte), 17, uint32_t(p.size() - 20));
  Store16(&p[26], ChecksumFinish(ChecksumAdd(s, {p.data() + 20, p.size() - 20})));
  return p;
}

TEST(Stack, HostilePacketsAreDroppedWithoutReadingPastTheEnd) {
  Node n = MakeNode({"10.0.0.1"});
  auto conn = n.stack->ListenUDP(AddrPort{IP("0.0.0.0"), 53});
  // The undamaged packet is accepted first, so each refusal below comes from the damage and not
  // from a mistake in GoodUDP.
  ASSERT_TRUE(n.link->InjectInbound(GoodUDP()));
  struct Case {
    const char* name;
    // Edits the packet in place. Where the flaw lies beyond the header checksum, as with the
    // fragment and TCP cases, the edit also recomputes that checksum, or the packet would be
    // refused for the wrong reason. In "IHL beyond packet", 0x4f claims a header of 15 * 4 = 60
    // bytes in a packet of 40.
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"empty", [](Bytes& p) { p.clear(); }},
      {"version 5", [](Bytes& p) { p[0] = 0x55; }},
      {"short header", [](Bytes& p) { p.resize(19); }},
      {"IHL below 5", [](Bytes& p) { p[0] = 0x44; }},
      {"IHL beyond packet", [](Bytes& p) { p[0] = 0x4f; p.resize(40); }},
      {"total length beyond packet", [](Bytes& p) { Store16(&p[2], 200); }},
      {"header checksum", [](Bytes& p) { p[8] = 63; }},
      {"fragment", [](Bytes& p) { p[6] = 0x20; Store16(&p[10], 0); Store16(&p[10], Checksum({p.data(), 20})); }},
      {"UDP length beyond packet", [](Bytes& p) { Store16(&p[24], 100); }},
      {"UDP length below header", [](Bytes& p) { Store16(&p[24], 4); }},
      {"truncated UDP header", [](Bytes& p) {
         // 24 bytes leave 4 of the 8 UDP header bytes. The total length and header checksum are
         // made right again so that the packet passes the IPv4 checks and fails on the UDP header.
         p.resize(24); Store16(&p[2], 24); Store16(&p[10], 0); Store16(&p[10], Checksum({p.data(), 20})); }},
      {"UDP checksum", [](Bytes& p) { p.back() ^= 0xff; }},
      {"protocol TCP", [](Bytes& p) { p[9] = 6; Store16(&p[10], 0); Store16(&p[10], Checksum({p.data(), 20})); }},
      {"IPv6 short", [](Bytes& p) { p[0] = 0x60; }},
      {"IPv6 extension header", [](Bytes& p) { p.assign(48, 0); p[0] = 0x60; p[5] = 8; p[6] = 0; }},
  };
  for (const auto& c : cases) {
    Bytes p = GoodUDP();
    c.damage(p);
    EXPECT_FALSE(n.link->InjectInbound(p)) << c.name;
  }
  // Each case adds exactly one to the count, so none is missed, counted twice or filed under
  // another counter.
  EXPECT_EQ(n.stack->Stats().malformed, std::size(cases));
  EXPECT_EQ(n.stack->Stats().delivered, 1u);

  // Not for us, or for a port nobody holds: dropped and counted apart.
  EXPECT_FALSE(n.link->InjectInbound(GoodUDP(7)));
  EXPECT_EQ(n.stack->Stats().unknownDestination, 1u);
  Bytes otherPort = GoodUDP();
  (*conn)->Close();
  EXPECT_FALSE(n.link->InjectInbound(otherPort));
  // The same bytes were delivered while the socket was open; with it closed, the address still
  // matches but no socket holds port 53.
  EXPECT_EQ(n.stack->Stats().noEndpoint, 1u);
}

}  // namespace
}  // namespace norvan::netstack
