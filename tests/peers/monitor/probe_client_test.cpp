// Probe clients on the monitor's stack over a real middle device: probes leave as tunnel
// packets, the site's answers are taken out before the host sees them, and the scheduler
// drives many clients on its one thread. Intervals are shortened so that the tests wait
// milliseconds, not seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "peers/monitor/monitor_stack.h"
#include "peers/monitor/probe_client.h"
#include "peers/monitor/tunnel_harness.h"

namespace norvan::peers::monitor {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::TunnelHarness;

// Exercises ProbeClient and MonitorStack end to end on real threads. A client's probe goes from
// the stack through the middle device to the harness's engine thread, which hands it to the site
// function the test has set. The answer comes back through the middle device, where the stack can
// take it before the host's fake records it. Results reach the test through a Reports callback, so
// assertions first wait with eventually for a report or a request count. The last three tests use
// no client and call the stack directly.
const IPAddr kTunnelIP = fakes::IP("100.90.128.10");
const IPAddr kSiteIP = fakes::IP("100.90.128.1");

// Runs the check before looking at the clock, so it is tried at least once and a condition that
// comes true during the final sleep still passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Reports {
  std::mutex mu;
  std::vector<ConnectionStatus> list;
  ProbeClient::Callback callback() {
    return [this](const ConnectionStatus& s) {
      std::lock_guard lock(mu);
      list.push_back(s);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
  // Returns a copy made under the lock, since a reference could dangle once a later report makes
  // the vector reallocate. An index past the end throws, so tests wait for size() first.
  ConnectionStatus at(std::size_t i) {
    std::lock_guard lock(mu);
    return list.at(i);
  }
};

class ProbeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = MonitorStack::Create(tunnel.Middle(), kTunnelIP.ToString());
    // A fatal failure here keeps the test body from running, and stops SetUp before it
    // dereferences an empty result.
    ASSERT_TRUE(s) << s.error().message();
    stack = std::move(*s);
  }
  void TearDown() override {
    // Goes from user to used: the clients first, then the scheduler that drives them, then the
    // stack whose dialer they hold.
    for (auto& c : clients) c->Close();
    scheduler->Stop();
    stack->Close();
  }
  std::shared_ptr<ProbeClient> newClient(const std::string& address) {
    // The pause between attempts keeps its default of 100 ms, so a probe of a silent site takes
    // about 3 × (40 + 100) = 420 ms before it is reported.
    auto c = ProbeClient::New(address, stack->MakeDialer(), scheduler, ProbeSettings{.timeout = 40ms, .maxAttempts = 3},
                              ProbeIntervals{.minInterval = 15ms, .maxInterval = 60ms});
    clients.push_back(c);
    return c;
  }

  // Declared before the stack and therefore destroyed after it, because the stack is built on this
  // harness's middle device.
  TunnelHarness tunnel;
  std::unique_ptr<MonitorStack> stack;
  // Every client from newClient shares this one scheduler, which is what the many-sites test
  // depends on.
  std::shared_ptr<ProbeScheduler> scheduler = ProbeScheduler::New();
  std::vector<std::shared_ptr<ProbeClient>> clients;
};

TEST_F(ProbeClientTest, AnAnsweringSiteIsReportedConnectedAndItsRepliesNeverReachTheHost) {
  std::atomic<int> requests{0};
  tunnel.SetSite(testing::ProbeResponder(kSiteIP, 51821, &requests));
  Reports reports;
  auto client = newClient("100.90.128.1:51821");
  ASSERT_TRUE(client->StartMonitor(reports.callback()));
  ASSERT_TRUE(eventually([&] { return reports.size() >= 1; }));
  EXPECT_TRUE(reports.at(0).Connected);
  EXPECT_GT(reports.at(0).RTT, 0ns);
  EXPECT_LT(reports.at(0).RTT, 1s);
  ASSERT_TRUE(eventually([&] { return requests >= 4; })) << "a steady site is probed on";
  ASSERT_TRUE(eventually([&] { return reports.size() >= 3; }));
  // The change was the first report; later successes repeat the same state, so Changed stays false
  // while reports keep coming.
  EXPECT_FALSE(reports.at(2).Changed);
  EXPECT_TRUE(reports.at(2).Connected);
  EXPECT_GT(reports.at(2).RTT, 0ns) << "every probe reports its round trip";
  // The host's fake records whatever the middle device passes on, so an empty list means that the
  // stack took each answer.
  EXPECT_TRUE(tunnel.ToHost().empty()) << "a probe reply leaked to the host";
}

TEST_F(ProbeClientTest, ASilentSiteIsReportedDisconnectedAfterThreeAttempts) {
  std::atomic<int> requests{0};
  tunnel.SetSite([&](const Bytes& p) {
    // Counts any UDP packet, whatever its content or destination, and answers none.
    if (testing::ParseUDP(p)) ++requests;
    return std::vector<Bytes>{};
  });
  Reports reports;
  auto client = newClient("100.90.128.1:51821");
  ASSERT_TRUE(client->StartMonitor(reports.callback()));
  ASSERT_TRUE(eventually([&] { return reports.size() >= 1; }));
  EXPECT_FALSE(reports.at(0).Connected) << "the first probe is reported whatever its result";
  // An exact count works because the next probe is due no sooner than 15 ms after the report,
  // while eventually polls every 2 ms.
  EXPECT_EQ(3, requests.load());
}

TEST_F(ProbeClientTest, ASiteThatComesBackIsReportedConnectedAgain) {
  // Atomic because the test thread sets it while the engine thread reads it for each packet.
  std::atomic<bool> up{false};
  auto responder = testing::ProbeResponder(kSiteIP, 51821);
  tunnel.SetSite([&](const Bytes& p) { return up ? responder(p) : std::vector<Bytes>{}; });
  Reports reports;
  auto client = newClient("100.90.128.1:51821");
  ASSERT_TRUE(client->StartMonitor(reports.callback()));
  ASSERT_TRUE(eventually([&] { return reports.size() >= 1; }));
  up = true;
  // Looks at the newest report, as further disconnected ones may arrive before the first success.
  // The size check comes first so that the report from the silent phase cannot be the one
  // examined.
  ASSERT_TRUE(eventually([&] { return reports.size() >= 2 && reports.at(reports.size() - 1).Connected; }));
  EXPECT_FALSE(reports.at(0).Connected);
}

TEST_F(ProbeClientTest, OneSchedulerThreadDrivesManySites) {
  tunnel.SetSite([](const Bytes& p) -> std::vector<Bytes> {
    auto udp = testing::ParseUDP(p);
    if (!udp) return {};
    // Builds a responder for whatever address the packet was sent to, so one site function stands
    // for all 60 sites.
    return testing::ProbeResponder(udp->dst, 51821)(p);
  });
  constexpr int kSites = 60;
  // Sized once and never grown: Reports holds a mutex and cannot be moved, and each callback keeps
  // a pointer to its element.
  std::vector<Reports> reports(kSites);
  for (int i = 0; i < kSites; ++i) {
    auto client = newClient(fmt::format("100.91.0.{}:51821", i + 1));
    ASSERT_TRUE(client->StartMonitor(reports[i].callback()));
  }
  for (int i = 0; i < kSites; ++i) {
    ASSERT_TRUE(eventually([&] { return reports[i].size() >= 1; })) << "site " << i;
    EXPECT_TRUE(reports[i].at(0).Connected) << "site " << i;
  }
}

TEST_F(ProbeClientTest, NewIntervalsTakeEffectAtOnce) {
  std::atomic<int> requests{0};
  tunnel.SetSite(testing::ProbeResponder(kSiteIP, 51821, &requests));
  Reports reports;
  auto client = newClient("100.90.128.1:51821");
  ASSERT_TRUE(client->StartMonitor(reports.callback()));
  ASSERT_TRUE(eventually([&] { return reports.size() >= 1; }));
  // Equal bounds leave the interval no room to move, so it must read exactly 600 s.
  client->SetPacketInterval(600s, 600s);
  ASSERT_TRUE(eventually([&] { return client->CurrentInterval() == 600s; }));
  int seen = requests;
  std::this_thread::sleep_for(150ms);
  // Allows one more request for a probe already under way. The 150 ms sleep covers more than two
  // of the old 60 ms maximum intervals, so the old pace would exceed that.
  EXPECT_LE(requests.load(), seen + 1) << "probes went on at the old pace";
  client->ResetPacketInterval();
  // Three more requests within the five-second limit are possible only if the 600 s interval is
  // gone.
  EXPECT_TRUE(eventually([&] { return requests >= seen + 3; }));
}

TEST_F(ProbeClientTest, UpdateServerAddrProbesTheNewAddress) {
  std::atomic<int> requests{0};
  // Only the second address answers, so the client's first report has to be a disconnected one.
  tunnel.SetSite(testing::ProbeResponder(fakes::IP("100.90.128.7"), 51821, &requests));
  Reports reports;
  auto client = newClient("100.90.128.1:51821");
  ASSERT_TRUE(client->StartMonitor(reports.callback()));
  ASSERT_TRUE(eventually([&] { return reports.size() >= 1; }));
  EXPECT_FALSE(reports.at(0).Connected);
  client->UpdateServerAddr("100.90.128.7:51821");
  EXPECT_TRUE(eventually([&] { return reports.at(reports.size() - 1).Connected; }));
}

// ---- the stack's share of the tunnel address ----

TEST_F(ProbeClientTest, OnlyPacketsForOpenProbePortsAndTrackedPingsAreTaken) {
  auto conn = stack->Dial("100.90.128.1:51821");
  ASSERT_TRUE(conn) << conn.error().message();
  Bytes probe(13, 0);
  ASSERT_TRUE((*conn)->Write(probe));
  // Makes sure the first probe has passed the engine before a site is set; the harness counts a
  // packet and picks its site under one lock.
  ASSERT_TRUE(eventually([&] { return tunnel.ToEngineCount() >= 1; }));
  // The probe left from the tunnel address; its port is the stack's while the connection lives.
  uint16_t port = 0;
  tunnel.SetSite([&](const Bytes& p) {
    if (auto udp = testing::ParseUDP(p)) port = udp->sport;
    return std::vector<Bytes>{};
  });
  // A second write is needed because the first left before there was a site to note its source
  // port.
  ASSERT_TRUE((*conn)->Write(probe));
  ASSERT_TRUE(eventually([&] { return port != 0; }));

  // Imitates an answer from the site's probe port, varying only the destination port. HandlePacket
  // returns true when the stack takes a packet and false when it is left for the host.
  auto toTunnel = [&](uint16_t dport) { return fakes::IPv4UDP(kSiteIP, kTunnelIP, 51821, dport, "x"); };
  EXPECT_TRUE(stack->HandlePacket(toTunnel(port)));
  EXPECT_FALSE(stack->HandlePacket(toTunnel(static_cast<uint16_t>(port + 1)))) << "another port is the host's";

  stack->TrackICMPIdent(77);
  // ICMP type 0 is an echo reply and type 8 an echo request. Only a reply whose identifier is
  // tracked, here 77, is taken; the host's own pings must get through.
  EXPECT_TRUE(stack->HandlePacket(fakes::IPv4ICMPEcho(kSiteIP, kTunnelIP, 0, 77, 1, "vezadezovi")));
  EXPECT_FALSE(stack->HandlePacket(fakes::IPv4ICMPEcho(kSiteIP, kTunnelIP, 8, 77, 1, "x"))) << "an echo request";
  EXPECT_FALSE(stack->HandlePacket(fakes::IPv4ICMPEcho(kSiteIP, kTunnelIP, 0, 78, 1, "x")));
  stack->UntrackICMPIdent(77);
  EXPECT_FALSE(stack->HandlePacket(fakes::IPv4ICMPEcho(kSiteIP, kTunnelIP, 0, 77, 1, "x")));

  (*conn)->Close();
  EXPECT_FALSE(stack->HandlePacket(toTunnel(port))) << "a closed connection's port went back to the host";
  // Truncated and foreign packets pass untouched.
  for (Bytes p : {Bytes{}, Bytes(19, 0x45), Bytes(30, 0x60), Bytes{0x45, 0, 0}}) EXPECT_FALSE(stack->HandlePacket(p));
}

TEST_F(ProbeClientTest, AfterCloseTheRuleHandsEverythingToTheHost) {
  auto conn = stack->Dial("100.90.128.1:51821");
  ASSERT_TRUE(conn);
  // The dialled connection is still open here, so Close has to deal with a live one.
  stack->Close();
  tunnel.FromSite(fakes::IPv4UDP(kSiteIP, kTunnelIP, 51821, 40000, "late"));
  EXPECT_TRUE(eventually([&] { return tunnel.ToHost().size() == 1; }));
  EXPECT_FALSE(stack->Dial("100.90.128.1:51821"));
}

TEST(MonitorStackCreate, RefusesMissingAndNonIPv4Addresses) {
  // The null device plays no part: the address is checked on its own, and a valid IPv4 address
  // yields a stack even without a device.
  EXPECT_EQ("local IP not provided", MonitorStack::Create(nullptr, "").error().message());
  EXPECT_EQ("invalid local IP: ParseAddr(\"abc\"): unable to parse IP", MonitorStack::Create(nullptr, "abc").error().message());
  EXPECT_FALSE(MonitorStack::Create(nullptr, "fd00::1"));
  auto s = MonitorStack::Create(nullptr, "100.90.128.10");
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->Dial("[fd00::1]:51821")) << "probes are IPv4 only";
  EXPECT_FALSE((*s)->Dial("not an address"));
}

}  // namespace
}  // namespace norvan::peers::monitor
