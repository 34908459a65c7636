// The relay's forwarding table with WireGuard messages whose mac1 is real: handshakes go to
// the site whose key made them, sessions are followed by their indexes and only from the
// other side's address, and expiry and the bound keep hostile traffic from growing it.
#include <gtest/gtest.h>

#include <cstring>

#include "relay/relay_table.h"
#include "wireguard/noise/constants.h"

namespace norvan::relay {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Key keyOf(uint8_t n) {
  Key k;
  k.fill(n);
  return k;
}

void putIndex(Bytes& m, std::size_t at, uint32_t v) { std::memcpy(m.data() + at, &v, 4); }

// A handshake message of `type` and `size` with the given indexes and a mac1 made with
// `receiverKey`, as the sender's WireGuard would make it.
Bytes handshake(uint8_t type, std::size_t size, uint32_t sender, uint32_t receiver, const Key& receiverKey) {
  Bytes m(size, 0x5a);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  putIndex(m, 4, sender);
  if (type == wg::noise::kMessageResponse) putIndex(m, 8, receiver);
  wg::noise::CookieGenerator g;
  g.Init(receiverKey);
  g.AddMacs(m, MonoTime{});
  return m;
}
Bytes initiation(uint32_t sender, const Key& to) {
  return handshake(wg::noise::kMessageInitiation, wg::noise::kInitiationSize, sender, 0, to);
}
Bytes response(uint32_t sender, uint32_t receiver, const Key& to) {
  return handshake(wg::noise::kMessageResponse, wg::noise::kResponseSize, sender, receiver, to);
}
Bytes transport(uint32_t receiver, std::size_t size = 64) {
  Bytes m(size, 0);
  m[0] = wg::noise::kMessageTransport;
  putIndex(m, 4, receiver);
  return m;
}

const AddrPort kClient = *AddrPort::Parse("10.50.1.2:50000");
const AddrPort kSite1 = *AddrPort::Parse("10.50.11.2:51820");
const AddrPort kSite2 = *AddrPort::Parse("10.50.12.2:51820");
const AddrPort kStranger = *AddrPort::Parse("10.66.0.9:4444");
const Key kClientKey = keyOf(0xc1);

class RelayTableTest : public ::testing::Test {
 protected:
  RelayTableTest() : table(RelayTable::Options{.pendingTTL = 15s, .sessionTTL = 180s, .maxIndexes = 8}) {
    table.SetPeers({{1, keyOf(1), kSite1}, {2, keyOf(2), kSite2}}, {kClientKey});
  }
  std::optional<AddrPort> route(const Bytes& m, const AddrPort& from) { return table.Route(m, from, now); }

  RelayTable table;
  MonoTime now = MonoTime{} + 1000h;
};

TEST_F(RelayTableTest, AHandshakeGoesToTheSiteWhoseKeyMadeItAndTheSessionFollowsItsIndexes) {
  EXPECT_EQ(kSite2, route(initiation(11, keyOf(2)), kClient));
  EXPECT_EQ(kClient, route(response(22, 11, kClientKey), kSite2));
  EXPECT_EQ(kSite2, route(transport(22), kClient)) << "to the index the site chose";
  EXPECT_EQ(kClient, route(transport(11), kSite2)) << "to the index the client chose";
  EXPECT_EQ(kSite2, route(transport(22, 32), kClient)) << "a keepalive";
  auto stats = table.Stats();
  EXPECT_EQ(5u, stats.forwarded);
  EXPECT_EQ(5u, stats.forwardedBySite[2]);
  EXPECT_EQ(0u, stats.forwardedBySite[1]);
}

TEST_F(RelayTableTest, StrangersAndForeignMessagesAreDropped) {
  ASSERT_TRUE(route(initiation(11, keyOf(1)), kClient));
  ASSERT_TRUE(route(response(22, 11, kClientKey), kSite1));
  const std::pair<Bytes, AddrPort> dropped[] = {
      {initiation(12, keyOf(9)), kClient},      // nobody's key
      {transport(22), kStranger},               // a guessed index from elsewhere
      {transport(11), kClient},                 // the client's own index back to itself
      {transport(999), kClient},                // a session never seen (started elsewhere)
      {response(23, 11, kClientKey), kStranger},  // a response from someone else
      {Bytes{1, 0, 0, 0}, kClient},
      {Bytes(147, 1), kClient},
      {transport(22, 31), kClient},
      {Bytes{}, kClient},
      {initiation(13, keyOf(1)), kSite1},  // a site's handshake to itself
  };
  for (const auto& [m, from] : dropped) EXPECT_FALSE(route(m, from)) << m.size();
  EXPECT_EQ(kSite1, route(transport(22), kClient)) << "the session was not disturbed";
}

TEST_F(RelayTableTest, ASiteReachesAClientOnlyAfterTheClientWasSeenThroughTheRelay) {
  EXPECT_FALSE(route(initiation(31, kClientKey), kSite1)) << "the client's address is not known yet";
  ASSERT_TRUE(route(initiation(11, keyOf(1)), kClient));
  ASSERT_TRUE(route(response(22, 11, kClientKey), kSite1));
  EXPECT_EQ(kClient, route(initiation(31, kClientKey), kSite1));
  EXPECT_EQ(kSite1, route(response(41, 31, keyOf(1)), kClient));
}

TEST_F(RelayTableTest, UnansweredHandshakesAndIdleSessionsExpire) {
  ASSERT_TRUE(route(initiation(11, keyOf(1)), kClient));
  now += 16s;
  EXPECT_FALSE(route(response(22, 11, kClientKey), kSite1)) << "answered after the initiation expired";

  ASSERT_TRUE(route(initiation(12, keyOf(1)), kClient));
  ASSERT_TRUE(route(response(23, 12, kClientKey), kSite1));
  now += 170s;
  EXPECT_TRUE(route(transport(23), kClient)) << "traffic keeps a session alive";
  now += 170s;
  EXPECT_TRUE(route(transport(12), kSite1));
  now += 181s;
  EXPECT_FALSE(route(transport(23), kClient));
  EXPECT_EQ(0u, table.Stats().sessions);
}

TEST_F(RelayTableTest, AFloodOfHandshakesFillsTheTableOnlyUpToItsBound) {
  for (uint32_t i = 0; i < 1000; ++i) route(initiation(100 + i, keyOf(1)), kStranger);
  EXPECT_LE(table.Stats().sessions, 8u);
  now += 16s;  // the flood's entries expire; real sessions start again
  ASSERT_TRUE(route(initiation(11, keyOf(1)), kClient));
  EXPECT_EQ(kClient, route(response(22, 11, kClientKey), kSite1));
}

TEST_F(RelayTableTest, ASiteThatLeavesIsNoLongerRelayed) {
  table.SetPeers({{2, keyOf(2), kSite2}}, {kClientKey});
  EXPECT_FALSE(route(initiation(11, keyOf(1)), kClient));
  EXPECT_TRUE(route(initiation(12, keyOf(2)), kClient));
}

}  // namespace
}  // namespace norvan::relay
