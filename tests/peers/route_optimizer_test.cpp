// The route optimizer: its rules as tables, and passes over the peer manager's ownership
// tables on a fake clock (margin, hold-down, the texts a transfer sends), plus the pass a
// probe report triggers.
#include <gtest/gtest.h>

#include <thread>

#include "api/api.h"
#include "base/base64.h"
#include "fakes/recording_ipc_device.h"
#include "network/settings.h"
#include "peers/manager.h"
#include "peers/recording_monitor.h"
#include "peers/route_optimizer.h"

namespace norvan::peers {
namespace {

using namespace std::chrono_literals;

// The fields are connected, relayed and round-trip time, in that order. A time of 0 ms means that
// it was not measured.
ConnectionQuality direct(Duration rtt) { return {true, false, rtt}; }
ConnectionQuality relayed(Duration rtt) { return {true, true, rtt}; }
const ConnectionQuality kDown{false, false, 0ms};

// Compares without a margin: 39 ms already beats 40 ms. The margin and the hold-down come in
// later, in shouldSwitchOwner.
TEST(RouteOptimizerRules, BetterConnection) {
  struct Case {
    ConnectionQuality candidate, best;
    bool better;
  };
  const Case cases[] = {
      {direct(40ms), kDown, true},
      {kDown, direct(40ms), false},
      {kDown, kDown, false},
      {direct(40ms), relayed(10ms), true},  // direct beats relayed, whatever the times
      {relayed(10ms), direct(40ms), false},
      {direct(0ms), direct(40ms), false},  // unknown never wins
      {direct(40ms), direct(0ms), true},
      {direct(39ms), direct(40ms), true},
      {direct(40ms), direct(40ms), false},  // equals keep the first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.better, isBetterConnection(c.candidate, c.best))
        << c.candidate.connected << c.candidate.relayed << c.candidate.rtt.count() << " vs " << c.best.connected
        << c.best.relayed << c.best.rtt.count();
  }
}

TEST(RouteOptimizerRules, MarginAndHoldDown) {
  // The numbers in the table rest on the default settings, so changing a default means changing
  // the cases.
  RouteOptimizerSettings s;
  const MonoTime now = MonoTime{} + 1000h;
  struct Case {
    ConnectionQuality current, candidate;
    std::optional<MonoTime> lastChange;
    bool switchOwner;
  };
  // Both limits include their edge. From 40 ms, a gain of 7 ms is too small and 8 ms is enough;
  // from 10 ms, 4 ms is too small and 5 ms is enough. A change 29 s ago still blocks a move, one
  // 30 s ago does not. An owner that is down or relayed skips both limits, so even 5 ms relayed
  // gives way to 90 ms direct.
  const Case cases[] = {
      {direct(40ms), direct(33ms), std::nullopt, false},  // margin 8 ms
      {direct(40ms), direct(32ms), std::nullopt, true},
      {direct(40ms), direct(32ms), now - 29s, false},  // held down
      {direct(40ms), direct(32ms), now - 30s, true},
      {direct(10ms), direct(5ms), std::nullopt, true},  // margin 5 ms at least
      {direct(10ms), direct(6ms), std::nullopt, false},
      {kDown, direct(90ms), now - 1s, true},  // a lost owner moves at once
      {relayed(5ms), direct(90ms), now - 1s, true},
      {direct(40ms), direct(0ms), std::nullopt, false},  // unknown never takes over
      {direct(0ms), direct(3ms), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.switchOwner, shouldSwitchOwner(c.current, c.candidate, c.lastChange, now, s))
        << c.current.rtt.count() << " -> " << c.candidate.rtt.count();
  }
}

TEST(RouteOptimizerRules, BestOwnerOfASet) {
  // Among all four sites 3 wins with the shortest direct time. Without it 1 wins, as its direct 40
  // ms beats the relayed 10 ms of site 2. A lone site is chosen even when down, and an empty set
  // gives -1.
  std::map<int64_t, ConnectionQuality> q = {{1, direct(40ms)}, {2, relayed(10ms)}, {3, direct(20ms)}, {4, kDown}};
  auto of = [&](int64_t id) { return q[id]; };
  EXPECT_EQ(3, selectBestOwner({1, 2, 3, 4}, of));
  EXPECT_EQ(1, selectBestOwner({1, 2, 4}, of));
  EXPECT_EQ(4, selectBestOwner({4}, of));
  EXPECT_EQ(-1, selectBestOwner({}, of));
}

std::string key(uint8_t n) {
  std::array<uint8_t, 32> k;
  k.fill(n);
  return Base64Encode(k);
}
// The same bytes as key(n), in the form the engine's texts use: hex(1) is "01" 32 times.
std::string hex(uint8_t n) {
  std::array<uint8_t, 32> k;
  k.fill(n);
  return HexEncode(k);
}

SiteConfig site(int64_t id, std::vector<std::string> subnets) {
  SiteConfig s;
  s.SiteID = id;
  s.PublicKey = key(static_cast<uint8_t>(id));
  s.ServerIP = "100.89.0." + std::to_string(id) + "/24";
  s.ServerPort = 51820;
  s.Endpoint = "203.0.113." + std::to_string(id) + ":51820";
  s.RemoteSubnets = std::move(subnets);
  return s;
}

// A test calls make() first, which builds and starts the manager; it then feeds path measurements
// through monitor and reads the outcome from pm and engine.
class RouteOptimizerTest : public ::testing::Test {
 protected:
  void SetUp() override { network::ClearNetworkSettings(); }
  void TearDown() override {
    if (pm) pm->Close();
    network::ClearNetworkSettings();
  }
  void make(RouteOptimizerSettings settings) {
    PeerManagerConfig c;
    c.device = engine;
    std::fill_n(c.privateKey.data(), 32, uint8_t{0xe0});
    c.localIP = "100.90.128.5";
    c.resolve = [](std::string_view ep, const std::vector<std::string>&) -> Result<std::string> { return std::string(ep); };
    c.newMonitor = [this](const MonitorParams&) { return monitor; };
    c.routeOptimizer = settings;
    c.clock = &clock;
    pm = NewPeerManager(std::move(c));
    ASSERT_TRUE(pm->AddPeer(site(1, {"10.1.0.0/16", "10.9.0.0/16"})));
    ASSERT_TRUE(pm->AddPeer(site(2, {"10.1.0.0/16"})));
    pm->Start();
    // Skips the texts sent during setup, so that newSets() returns later ones only.
    seen = engine->Sets().size();
  }
  // Moves the mark forward, so a text is returned once and an empty result means nothing was sent
  // since the previous call.
  std::vector<std::string> newSets() {
    auto all = engine->Sets();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  // The manager holds the address of this clock. Declared before pm, it is destroyed after it.
  FakeClock clock;
  std::shared_ptr<fakes::RecordingIpcDevice> engine = std::make_shared<fakes::RecordingIpcDevice>();
  std::shared_ptr<testing::RecordingMonitor> monitor = std::make_shared<testing::RecordingMonitor>();
  std::shared_ptr<PeerManager> pm;
  std::size_t seen = 0;
};

TEST_F(RouteOptimizerTest, ARangeMovesToTheFasterSiteAndNotBackWithinTheHoldDown) {
  // With no background passes, ownership changes only inside the optimizeRoutes() calls below.
  make({.runInBackground = false});
  ASSERT_EQ(1, pm->GetOwner("10.1.0.0/16")) << "the first claimant owns the range";
  monitor->Report(1, direct(40ms));
  monitor->Report(2, direct(1ms));
  pm->optimizeRoutes();
  EXPECT_EQ(2, pm->GetOwner("10.1.0.0/16"));
  EXPECT_EQ(1, pm->GetOwner("10.9.0.0/16")) << "a range one site claims is never examined";
  // The text for the old owner goes out first. It replaces the whole list, since that is how one
  // range is taken away, while the new owner's text merely adds one.
  auto sets = newSets();
  ASSERT_EQ(2u, sets.size());
  // The old owner keeps its server address and its other range; the new one gains the range.
  EXPECT_EQ("public_key=" + hex(1) +
                "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=100.89.0.1/32\nallowed_ip=10.9.0.0/16\n",
            sets[0]);
  EXPECT_EQ("public_key=" + hex(2) + "\nupdate_only=true\nallowed_ip=10.1.0.0/16\n", sets[1]);
  EXPECT_EQ((std::vector<std::string>{"100.89.0.1/32", "10.9.0.0/16"}), pm->getWireGuardAllowedIPs(1));

  // Site 1 becomes the faster one, but the range moved just now.
  monitor->Report(1, direct(1ms));
  monitor->Report(2, direct(40ms));
  // The hold-down counts from the move to site 2: 29 s later the pass must send nothing, and one
  // more second makes the full 30 s.
  clock.Advance(29s);
  pm->optimizeRoutes();
  EXPECT_EQ(2, pm->GetOwner("10.1.0.0/16"));
  EXPECT_TRUE(newSets().empty());
  clock.Advance(1s);
  pm->optimizeRoutes();
  EXPECT_EQ(1, pm->GetOwner("10.1.0.0/16"));
}

TEST_F(RouteOptimizerTest, ALostOwnerLosesItsRangeAtOnceAndAFailedTransferIsRetried) {
  make({.runInBackground = false});
  monitor->Report(1, direct(5ms));
  monitor->Report(2, direct(40ms));
  pm->optimizeRoutes();
  ASSERT_EQ(1, pm->GetOwner("10.1.0.0/16"));

  monitor->Report(1, kDown);
  // Stays in force until cleared with nullopt, so the first text of the transfer, the removal from
  // site 1, is already refused.
  engine->FailWith(Error("engine busy"));
  pm->optimizeRoutes();
  EXPECT_EQ(1, pm->GetOwner("10.1.0.0/16")) << "a refused removal leaves the old owner";
  engine->FailWith(std::nullopt);
  pm->optimizeRoutes();
  EXPECT_EQ(2, pm->GetOwner("10.1.0.0/16")) << "the next pass tries again";
}

TEST_F(RouteOptimizerTest, AProbeReportTriggersAPassWithoutWaitingForTheTicker) {
  // The interval is far longer than the wait below, at most 500 times 10 ms or about 5 s, so a
  // move can only come from the report.
  make({.interval = 1h});
  monitor->Report(1, direct(40ms));
  monitor->Report(2, direct(2ms));
  bool moved = false;
  for (int i = 0; i < 500 && !moved; ++i) {
    moved = pm->GetOwner("10.1.0.0/16") == 2;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(moved);
}

TEST_F(RouteOptimizerTest, TheTickerRunsPassesToo) {
  make({.interval = 20ms});
  {
    // Writes the qualities directly instead of through Report(), so the callback stays silent and
    // the ticker alone can cause the move. The lock is needed because passes already run in the
    // background.
    std::lock_guard lock(monitor->mu_);
    monitor->qualities[1] = direct(40ms);
    monitor->qualities[2] = direct(2ms);  // measured, but no report announces it
  }
  bool moved = false;
  for (int i = 0; i < 500 && !moved; ++i) {
    moved = pm->GetOwner("10.1.0.0/16") == 2;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace norvan::peers
