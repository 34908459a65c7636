// Paths across a real network: the path monitor's probes and tests, the relay, the LAN
// endpoint, the route optimizer, power modes and a change of uplink, each in a world of its
// own. Where a test waits for path decisions, the daemon runs with the test-only setting
// that shortens the monitor's and the optimizer's periods (probes and checks at most 2 s
// apart, an optimizer pass every second, an 8 s hold-down).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "e2e/world.h"

namespace norvan::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); }));
}

bool anyLine(const std::vector<std::string>& lines, const std::string& part) { return countLines(lines, part) > 0; }

// When the daemon logged the first line holding `part`, as seconds into its day ("timestamp"
// is RFC 3339 in local time), or nullopt. A test that polls the log sees a line late when
// the machine is busy, so intervals between events are read from the daemon's own clock.
std::optional<double> loggedAt(const World& world, const std::string& part) {
  Json entries = Json::parse(world.Api("GET", "/logs?limit=1000").body, nullptr, false);
  if (!entries.is_array()) return std::nullopt;
  for (const auto& e : entries) {
    if (!contains(e.value("message", ""), part)) continue;
    std::string t = e.value("timestamp", "");  // 2006-01-02T15:04:05.999999999+07:00
    int h = 0, m = 0;
    double sec = 0;
    if (t.size() < 19 || std::sscanf(t.c_str() + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec;
  }
  return std::nullopt;
}

class Paths : public ::testing::Test {
 protected:
  explicit Paths(World::Options options = {.fastPaths = true}) : world_(options) {}
  void SetUp() override { ASSERT_TRUE(world_.Ok()) << "the world did not come up:\n" << world_.Error(); }
  void TearDown() override {
    if (HasFailure() && world_.Ok()) {
      auto log = Shell("tail -n 200 " + world_.State()["programData"].get<std::string>() + "/Norvan/logs/client.log");
      std::cerr << "---- daemon log (last lines) ----\n" << log.text << "\n";
      std::cerr << "---- relay ----\n" << world_.RelayStats().dump() << "\n";
    }
  }
  void connect(const Json& extra = Json::object()) {
    Json body = {{"id", "e2e-client"},
                 {"secret", "e2e-secret"},
                 {"endpoint", world_.State()["controlURL"]},
                 {"interfaceName", world_.Tunnel()},
                 {"mtu", 1420}};
    body.update(extra);
    ASSERT_EQ(202, world_.Api("POST", "/connect", body.dump()).status);
    ASSERT_TRUE(world_.WaitRegistered()) << world_.Status().dump();
  }
  bool peerIs(int n, const std::string& key, bool value) {
    Json p = world_.Peer(n);
    return p.is_object() && p.value(key, !value) == value;
  }
  // Pings the host behind a site a few times and returns how many datagrams the relay
  // forwarded for the site meanwhile.
  uint64_t relayedDuringPings(int site, const std::string& host) {
    uint64_t before = world_.RelayedFor(site);
    EXPECT_TRUE(world_.Ping(host, 5)) << host;
    std::this_thread::sleep_for(300ms);  // the relay's counters are written ten times a second
    return world_.RelayedFor(site) - before;
  }

  World world_;
};

class PathsAtProductPace : public Paths {
 protected:
  PathsAtProductPace() : Paths(World::Options{}) {}
};

TEST_F(PathsAtProductPace, SitesShowConnectedWithARoundTripAndTheWireguardGoSiteGoesThroughTheRelay) {
  auto start = std::chrono::steady_clock::now();
  connect();
  ASSERT_TRUE(Eventually([&] {
    return peerIs(1, "connected", true) && peerIs(2, "connected", true) && world_.Peer(1)["rtt"].get<int64_t>() > 0 &&
           world_.Peer(2)["rtt"].get<int64_t>() > 0;
  }, 15s)) << world_.Status().dump(2);
  std::cout << "connect to both sites connected with a round trip: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";

  // wireguard-go answers no path test, so the client asks for the relay from the start.
  ASSERT_TRUE(Eventually([&] { return peerIs(2, "isRelay", true); }, 15s)) << world_.Peer(2).dump();
  EXPECT_TRUE(world_.EventuallyPing("10.52.0.1"));
  EXPECT_GT(relayedDuringPings(2, "10.52.0.1"), 8u) << "pings to site 2 did not pass the relay";
  EXPECT_EQ("10.50.1.1:21820", world_.ClientEndpointAtSite(2)) << "site 2 answers the relay";

  // Site 1 answers path tests: it stays direct.
  EXPECT_FALSE(world_.Peer(1)["isRelay"].get<bool>());
  EXPECT_TRUE(world_.Peer(1)["holepunchConnected"].get<bool>());
  EXPECT_EQ(0u, relayedDuringPings(1, "10.51.0.1"));
  EXPECT_TRUE(contains(world_.ClientEndpointAtSite(1), "10.50.1.2:"));
}

TEST_F(Paths, ABlockedSiteMovesToTheRelayAndBackWhenTheBlockGoes) {
  connect();
  ASSERT_TRUE(world_.EventuallyPing("10.51.0.1"));
  ASSERT_TRUE(Eventually([&] { return peerIs(1, "holepunchConnected", true); }, 10s));
  world_.ClearLogs();

  ASSERT_TRUE(world_.Block(1));
  ASSERT_TRUE(Eventually([&] { return peerIs(1, "isRelay", true); }, 30s)) << world_.Peer(1).dump();
  auto logs = world_.Logs();
  EXPECT_TRUE(anyLine(logs, "Holepunch to site 1 failed 3 times, triggering relay"));
  EXPECT_FALSE(anyLine(logs, "Holepunch to site 1 failed 2 times, triggering relay"));
  EXPECT_TRUE(world_.EventuallyPing("10.51.0.1", 15s)) << "no ping through the relay";
  EXPECT_GT(relayedDuringPings(1, "10.51.0.1"), 8u);

  world_.ClearLogs();
  ASSERT_TRUE(world_.Block(1, false));
  ASSERT_TRUE(Eventually([&] { return peerIs(1, "isRelay", false); }, 15s)) << world_.Peer(1).dump();
  logs = world_.Logs();
  EXPECT_EQ(1u, countLines(logs, "Holepunch to site 1 succeeded while relayed")) << "more than one success was needed";
  EXPECT_TRUE(anyLine(logs, "Switched peer 1 back to direct connection at 10.50.11.2:51820"));
  ASSERT_TRUE(world_.EventuallyPing("10.51.0.1"));
  EXPECT_EQ(0u, relayedDuringPings(1, "10.51.0.1")) << "traffic still passes the relay";
}

TEST_F(Paths, ForcedRelayConnectsThroughTheRelayWithoutPathTests) {
  connect({{"forceRelay", true}});
  ASSERT_TRUE(Eventually([&] { return peerIs(1, "isRelay", true) && peerIs(2, "isRelay", true); }, 15s))
      << world_.Status().dump(2);
  EXPECT_TRUE(world_.EventuallyPing("10.51.0.1"));
  EXPECT_TRUE(world_.EventuallyPing("10.52.0.1"));
  EXPECT_GT(relayedDuringPings(1, "10.51.0.1"), 8u);
  EXPECT_GT(relayedDuringPings(2, "10.52.0.1"), 8u);
  std::this_thread::sleep_for(3s);  // several check periods at test pace
  EXPECT_EQ(0u, world_.MagicRequests()) << "path tests were sent although the relay is forced";
  EXPECT_FALSE(anyLine(world_.Logs(), "Holepunch to site"));
}

TEST_F(Paths, TheLanSiteUsesItsLocalEndpointAndFallsBackWhenTheLanBreaks) {
  connect();
  ASSERT_EQ(0, world_.Send("client/wg/peer/add", world_.LanSiteConfig()).status);
  ASSERT_TRUE(Eventually([&] { return peerIs(3, "isLocal", true); }, 15s)) << world_.Peer(3).dump();
  EXPECT_EQ("192.168.33.3:51820", world_.Peer(3)["endpoint"]);
  ASSERT_TRUE(world_.EventuallyPing("10.53.0.1"));
  EXPECT_TRUE(contains(world_.ClientEndpointAtSite(3), "192.168.33.2:")) << "site 3 is not reached over the LAN";

  ASSERT_EQ(0, world_.In("client", "ip link set lan down").status);
  ASSERT_TRUE(Eventually([&] { return peerIs(3, "isLocal", false); }, 20s)) << world_.Peer(3).dump();
  EXPECT_TRUE(anyLine(world_.Logs(), "Local endpoint 192.168.33.3:51820 for site 3 failed 3 times"));
  EXPECT_TRUE(world_.EventuallyPing("10.53.0.1", 15s)) << "no ping after the LAN went away";
  EXPECT_FALSE(contains(world_.ClientEndpointAtSite(3), "192.168.33.")) << world_.ClientEndpointAtSite(3);
}

TEST_F(Paths, AFasterSiteTakesOverASharedRangeWithinMarginAndHoldDown) {
  connect();
  Json site3 = world_.SiteConfig(3);  // without its LAN endpoint: both sites on routed paths
  ASSERT_EQ(0, world_.Send("client/wg/peer/add", site3).status);
  ASSERT_TRUE(world_.EventuallyPing("10.53.0.1"));
  ASSERT_EQ(0, world_.Send("client/wg/peer/data/add", Json{{"siteId", 1}, {"remoteSubnets", {"10.60.0.0/24"}}}).status);
  ASSERT_EQ(0, world_.Send("client/wg/peer/data/add", Json{{"siteId", 3}, {"remoteSubnets", {"10.60.0.0/24"}}}).status);
  ASSERT_TRUE(world_.EventuallyPing("10.60.0.1"));

  // 60 ms each way on site 1's path: 120 ms more per round trip, well above what a busy
  // machine adds to a probe's round trip (50-100 ms seen at a load of 11 on 2 cores), so that
  // scheduling noise cannot decide which site is faster.
  const std::string away = "Route optimizer: moving 10.60.0.0/24 from site 1 to site 3";
  const std::string back = "Route optimizer: moving 10.60.0.0/24 from site 3 to site 1";
  ASSERT_TRUE(world_.Delay(1, 60));
  ASSERT_TRUE(Eventually([&] { return anyLine(world_.Logs(), away); }, 20s)) << world_.Status().dump(2);
  uint64_t before3 = world_.SiteReceived(3), before1 = world_.SiteReceived(1);
  EXPECT_TRUE(world_.Ping("10.60.0.1", 5));
  EXPECT_GT(world_.SiteReceived(3) - before3, 400u) << "traffic to the range did not go to site 3";
  EXPECT_LT(world_.SiteReceived(1) - before1, 400u);

  // Now site 3 is the slow one; the range moves back, but not within the hold-down.
  ASSERT_TRUE(world_.Delay(1, 0));
  ASSERT_TRUE(world_.Delay(3, 60));
  ASSERT_TRUE(Eventually([&] { return anyLine(world_.Logs(), back); }, 30s)) << world_.Status().dump(2);
  auto movedAt = loggedAt(world_, away), backAt = loggedAt(world_, back);
  ASSERT_TRUE(movedAt && backAt);
  double between = *backAt - *movedAt;
  if (between < 0) between += 24 * 3600;  // across midnight
  EXPECT_GE(between, 7.5) << "the range moved back within the hold-down";
  before1 = world_.SiteReceived(1);
  EXPECT_TRUE(world_.Ping("10.60.0.1", 5));
  EXPECT_GT(world_.SiteReceived(1) - before1, 400u);
}

class PathsConfigured : public Paths {
 protected:
  PathsConfigured() : Paths(World::Options{.autoconnect = true}) {}
};

TEST_F(PathsConfigured, LowPowerStretchesIntervalsAndKeepalivesAndNormalRestoresThem) {
  ASSERT_TRUE(world_.WaitRegistered());
  ASSERT_TRUE(world_.EventuallyPing("10.51.0.1"));
  auto keepalives = [&] { return Shell("wg show " + world_.Tunnel() + " persistent-keepalive").text; };

  ASSERT_EQ(200, world_.Api("POST", "/power-mode", R"({"mode":"low"})").status);
  auto logs = world_.Logs();
  EXPECT_TRUE(anyLine(logs, "Set peer monitor interval to min: 10m0s, max: 10m0s"));
  EXPECT_TRUE(anyLine(logs, "Set holepunch interval to min: 10m0s, max: 10m0s"));
  EXPECT_TRUE(anyLine(logs, "Set monitoring intervals to 10 minutes for low power mode"));
  std::string stretched = keepalives();  // `wg show` prints "off" for no keepalive
  EXPECT_EQ(2, std::count(stretched.begin(), stretched.end(), '\n')) << stretched;
  EXPECT_FALSE(contains(stretched, "\t5\n")) << stretched;
  EXPECT_TRUE(contains(stretched, "\toff\n")) << stretched;

  world_.ClearLogs();
  ASSERT_EQ(200, world_.Api("POST", "/power-mode", R"({"mode":"normal"})").status);
  ASSERT_TRUE(Eventually([&] { return anyLine(world_.Logs(), "Switched to normal power mode"); }, 10s));
  EXPECT_TRUE(anyLine(world_.Logs(), "Reset holepunch interval to defaults: min=2s, max=30s"));
  std::string restored = keepalives();
  EXPECT_EQ(2, std::count(restored.begin(), restored.end(), '\n')) << restored;
  EXPECT_FALSE(contains(restored, "\toff\n")) << restored;
  EXPECT_TRUE(contains(restored, "\t5\n")) << restored;
  EXPECT_TRUE(world_.EventuallyPing("10.51.0.1"));
}

TEST_F(PathsAtProductPace, MovingTheDefaultRouteToAnotherUplinkRebindsWithoutAnApiCall) {
  connect();
  ASSERT_TRUE(world_.EventuallyPing("10.51.0.1"));
  world_.ClearLogs();
  ASSERT_EQ(0, world_.In("client", "ip route replace default via 10.50.2.1 dev eth1 && ip link set eth0 down").status);
  ASSERT_TRUE(Eventually([&] { return anyLine(world_.Logs(), "Successfully rebound UDP socket on port"); }, 15s));
  auto logs = world_.Logs();
  EXPECT_TRUE(anyLine(logs, "Network change detected")) << "the rebind was not caused by the network change";
  EXPECT_FALSE(anyLine(logs, "Processing rebind request via API"));
  EXPECT_TRUE(world_.EventuallyPing("10.51.0.1", 20s)) << "the tunnel did not recover";
  EXPECT_TRUE(contains(world_.ClientEndpointAtSite(1), "10.50.2.2:")) << world_.ClientEndpointAtSite(1);
}

}  // namespace
}  // namespace norvan::e2e
