// The path monitor's decisions: failure counting and relay/unrelay requests, LAN endpoint
// switches and fall-backs, rapid tests, the requests' bookkeeping and the status it
// reports. The path tester is scripted and the checks run when the test says (no timers),
// so each test states exactly which results lead to which request; the probe reports come
// from real probe clients on the monitor's stack over a middle device.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/api.h"
#include "client/site_status.h"
#include "peers/monitor/monitor.h"
#include "peers/monitor/tunnel_harness.h"

namespace norvan::peers::monitor {
namespace {

using namespace std::chrono_literals;
using holepunch::TestResult;

// Polls because results arrive on other threads. The check runs before the deadline is looked at,
// so a condition that already holds passes even with a zero timeout. The total wait can exceed the
// timeout by one sleep and one check.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Answers tests as the test scripts it; counts what was tested.
class ScriptedTester final : public holepunch::EndpointTester {
 public:
  Status Start() override { return {}; }
  void Stop() override {}
  void SetPublicDNS(std::vector<std::string>) override {}
  // Returns one result per endpoint in the order given and ignores the duration, so an unreachable
  // endpoint fails at once instead of costing real time. The lock is held for the whole batch, so
  // a concurrent Reachable cannot change the answers halfway.
  std::vector<TestResult> TestEndpoints(const std::vector<std::string>& endpoints, Duration) override {
    std::vector<TestResult> out;
    std::lock_guard lock(mu_);
    for (const auto& e : endpoints) {
      ++tested_[e];
      TestResult r;
      r.Endpoint = e;
      r.Success = reachable_.contains(e);
      if (r.Success) r.RTT = 3ms;
      else r.Err = Error("timeout waiting for response");
      out.push_back(r);
    }
    return out;
  }
  // Endpoints start out unreachable, so a test that never calls this sees every path check fail.
  void Reachable(const std::string& e, bool yes) {
    std::lock_guard lock(mu_);
    if (yes) reachable_.insert(e);
    else reachable_.erase(e);
  }
  // Indexing inserts a zero for an endpoint that was never tested, so expecting 0 works without a
  // lookup first.
  int Tested(const std::string& e) {
    std::lock_guard lock(mu_);
    return tested_[e];
  }

 private:
  std::mutex mu_;
  std::set<std::string> reachable_;
  std::map<std::string, int> tested_;
};

// Records the repeating requests; the test acknowledges or not.
class Requests {
 public:
  struct Request {
    std::string type;
    websocket::Json data;
    // Shared so that the copies handed out by Of and the stop function see one flag; a plain bool
    // would be frozen at the moment of copying.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  };
  // Nothing is repeated here: each call adds one entry, and stopping only sets its flag. The
  // sender captures this object, so it must outlive the monitor that holds the sender.
  RepeatingSender Sender() {
    return [this](const std::string& type, websocket::Json data) {
      std::lock_guard lock(mu_);
      list_.push_back({type, std::move(data)});
      // The stop function keeps the flag itself, not a reference to the list entry, because a
      // later push_back may move the entries.
      auto stopped = list_.back().stopped;
      return [stopped] { *stopped = true; };
    };
  }
  // Gives a snapshot in the order of sending, so index 0 is the oldest request. The snapshot does
  // not grow with later checks, but its stopped flags stay live.
  std::vector<Request> Of(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : list_) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Request> list_;
};

constexpr int64_t kSite = 1;
const std::string kPublic = "10.50.11.2:51820";

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void TearDown() override {
    if (monitor) monitor->Close();
  }
  // Calling this again replaces the monitor made by SetUp, and with it any sites already added, so
  // a test that wants the relay forced calls it before addSite.
  void make(bool forceRelay = false) {
    PeerMonitorConfig c;
    c.send = requests.Sender();
    c.localIP = "100.90.128.10";
    c.siteStatus = &siteStatus;
    c.tester = tester;
    c.manualPathChecks = true;
    // A failing rapid test makes several attempts with this pause between them, so it is kept
    // tiny.
    c.timings.rapidTestInterval = 1ms;
    monitor = PeerMonitor::New(std::move(c));
    monitor->SetForceRelay(forceRelay);
    monitor->SetLocalConnectionCallbacks(
        [this](int64_t site, const std::string& endpoint) {
          std::lock_guard lock(mu);
          switches.push_back(fmt::format("{} local {}", site, endpoint));
        },
        [this](int64_t site) {
          std::lock_guard lock(mu);
          switches.push_back(fmt::format("{} fallback", site));
        });
  }
  void addSite(std::vector<std::string> locals = {}) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(monitor->AddPeer(kSite, "100.90.128.1:51821", kPublic, locals));
  }
  std::vector<std::string> Switches() {
    std::lock_guard lock(mu);
    return switches;
  }
  api::PeerStatus peerStatus() { return api->GetStatus().PeerStatuses[static_cast<int>(kSite)]; }

  std::unique_ptr<api::API> api = api::API::NewAPIStub();
  // Holds a reference to the API stub, so it has to be declared after it.
  client::ApiSiteStatus siteStatus{*api};
  std::shared_ptr<ScriptedTester> tester = std::make_shared<ScriptedTester>();
  Requests requests;
  // Declared after siteStatus and requests, because its configuration points to the first and its
  // sender writes to the second.
  std::shared_ptr<PeerMonitor> monitor;
  std::mutex mu;
  std::vector<std::string> switches;
};

// The tester knows no reachable endpoint, so each run is one failure: runs 1 and 2 send nothing,
// run 3 sends the first request and run 4 the second.
TEST_F(MonitorTest, ThreeFailedTestsAskForTheRelayAndEachFurtherFailureAsksAgainUntilRelayed) {
  addSite();
  monitor->Start();
  monitor->RunPathChecks();
  monitor->RunPathChecks();
  EXPECT_TRUE(requests.Of("client/wg/relay").empty()) << "two failures are not enough";
  monitor->RunPathChecks();
  auto relay = requests.Of("client/wg/relay");
  ASSERT_EQ(1u, relay.size());
  EXPECT_EQ(kSite, relay[0].data["siteId"]);
  std::string chain = relay[0].data["chainId"];
  EXPECT_EQ(16u, chain.size());
  // A JSON type that sorts its keys would put chainId first, so this also checks that insertion
  // order is kept.
  EXPECT_EQ("siteId", relay[0].data.begin().key()) << "the payload's members are in the catalogue's order";

  monitor->RunPathChecks();
  relay = requests.Of("client/wg/relay");
  ASSERT_EQ(2u, relay.size()) << "the fourth failure asks again";
  EXPECT_NE(chain, relay[1].data["chainId"]);
  // This snapshot's first entry shares its flag with the request made before the fourth run, so
  // the stop is visible here.
  EXPECT_TRUE(*relay[0].stopped) << "the newer request of the site supersedes the older one";
  EXPECT_EQ(1u, monitor->PendingRelaySends());

  // The server's answer: the peer manager marks the site relayed, which resets the count.
  monitor->MarkPeerRelayed(kSite, true);
  monitor->CancelRelaySend(relay[1].data["chainId"]);
  EXPECT_TRUE(*relay[1].stopped);
  EXPECT_EQ(0u, monitor->PendingRelaySends());
  // Three failures are exactly what would trigger a request if the relayed mark were ignored.
  for (int i = 0; i < 3; ++i) monitor->RunPathChecks();
  EXPECT_EQ(2u, requests.Of("client/wg/relay").size()) << "a relayed site asked for the relay again";
  EXPECT_TRUE(monitor->GetConnectionQuality(kSite).relayed);
}

TEST_F(MonitorTest, ASuccessWhileRelayedAsksForTheWayBackUntilDirectAgain) {
  addSite();
  monitor->Start();
  monitor->MarkPeerRelayed(kSite, true);
  tester->Reachable(kPublic, true);
  // The return value tells whether a site's test status changed, not whether the test succeeded:
  // the later run with the same result returns false.
  EXPECT_TRUE(monitor->RunPathChecks()) << "the site's test status changed";
  ASSERT_EQ(1u, requests.Of("client/wg/unrelay").size()) << "one success is enough";
  monitor->RunPathChecks();
  EXPECT_EQ(2u, requests.Of("client/wg/unrelay").size());
  // From here a success matches the direct path, so the next check adds no request and the total
  // stays at two.
  monitor->MarkPeerRelayed(kSite, false);
  EXPECT_FALSE(monitor->RunPathChecks()) << "nothing changed";
  EXPECT_EQ(2u, requests.Of("client/wg/unrelay").size());
  EXPECT_TRUE(peerStatus().HolepunchConnected);
}

// The count goes 1, 2, 0, 1, 2 and never reaches three, although four of the five checks fail; a
// counter of total failures would have asked for the relay.
TEST_F(MonitorTest, AFailureBetweenSuccessesStartsTheCountAgain) {
  addSite();
  monitor->Start();
  for (bool ok : {false, false, true, false, false}) {
    tester->Reachable(kPublic, ok);
    monitor->RunPathChecks();
  }
  EXPECT_TRUE(requests.Of("client/wg/relay").empty());
}

TEST_F(MonitorTest, WithTheRelayForcedNothingIsEverTested) {
  make(true);
  addSite();
  monitor->Start();
  // Four runs go past the threshold of three, so a counted failure would show up as a relay
  // request.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(monitor->RunPathChecks());
  EXPECT_EQ(0, tester->Tested(kPublic));
  EXPECT_TRUE(requests.Of("client/wg/relay").empty());
}

TEST_F(MonitorTest, TheFirstSettingsOfASiteStayWhenItIsAddedAgain) {
  addSite();
  // Adding a known site again still returns true although its new settings are dropped, the LAN
  // list included.
  ASSERT_TRUE(monitor->AddPeer(kSite, "100.90.128.99:1", "10.9.9.9:1", {"192.168.1.1:51820"}));
  monitor->Start();
  monitor->RunPathChecks();
  EXPECT_EQ(1, tester->Tested(kPublic));
  EXPECT_EQ(0, tester->Tested("10.9.9.9:1"));
  EXPECT_EQ(0, tester->Tested("192.168.1.1:51820"));
}

TEST_F(MonitorTest, CancellingAnUnknownChainChangesNothingAndAnEmptyOneStopsAll) {
  addSite();
  // A second site is needed to have two requests pending, since a newer request for the same site
  // supersedes the older one. The monitor is not started: requesting a relay works without it.
  ASSERT_TRUE(monitor->AddPeer(2, "100.90.128.2:51821", "10.50.12.2:51820", {}));
  ASSERT_TRUE(monitor->RequestRelay(kSite));
  ASSERT_TRUE(monitor->RequestRelay(2));
  monitor->CancelRelaySend("0123456789abcdef");
  EXPECT_EQ(2u, monitor->PendingRelaySends());
  monitor->CancelRelaySend("");
  EXPECT_EQ(0u, monitor->PendingRelaySends());
  for (const auto& r : requests.Of("client/wg/relay")) EXPECT_TRUE(*r.stopped);
}

// The configuration has no sender and the site is never added, so the message also shows that the
// missing channel is reported ahead of the unknown site.
TEST_F(MonitorTest, WithoutAControlChannelRelayRequestsFail) {
  PeerMonitorConfig c;
  c.localIP = "100.90.128.10";
  c.tester = tester;
  c.manualPathChecks = true;
  auto m = PeerMonitor::New(std::move(c));
  EXPECT_EQ("websocket client is nil", m->RequestRelay(kSite).error().message());
  m->Close();
}

// ---- LAN endpoints ----

TEST_F(MonitorTest, TheFirstAnsweringLanEndpointBecomesThePathAndTheSiteIsNoLongerTestedPublicly) {
  addSite({"192.168.1.2:51820", "192.168.1.3:51820"});
  tester->Reachable("192.168.1.3:51820", true);
  monitor->Start();
  EXPECT_TRUE(monitor->RunPathChecks());
  EXPECT_EQ(std::vector<std::string>{"1 local 192.168.1.3:51820"}, Switches());
  auto local = requests.Of("client/wg/local");
  ASSERT_EQ(1u, local.size());
  EXPECT_EQ("192.168.1.3:51820", local[0].data["endpoint"]);
  // Collects the keys in iteration order and compares them as a list, so a change in member order
  // fails as well as a missing member.
  EXPECT_EQ((std::vector<std::string>{"siteId", "endpoint", "chainId"}),
            [&] { std::vector<std::string> k; for (auto& [key, v] : local[0].data.items()) k.push_back(key); return k; }());

  // Compared with a snapshot rather than a fixed number, so the test does not depend on whether
  // the first check also tried the public endpoint.
  int publicTests = tester->Tested(kPublic);
  monitor->RunPathChecks();
  monitor->RunPathChecks();
  EXPECT_EQ(publicTests, tester->Tested(kPublic)) << "a site on its LAN endpoint was tested publicly";
  EXPECT_EQ(1u, Switches().size());
}

TEST_F(MonitorTest, ALanEndpointSurvivesTwoFailuresAndFallsBackAfterTheThird) {
  addSite({"192.168.1.2:51820", "192.168.1.3:51820"});
  tester->Reachable("192.168.1.2:51820", true);
  tester->Reachable(kPublic, true);
  monitor->Start();
  monitor->RunPathChecks();
  ASSERT_EQ(1u, Switches().size());

  tester->Reachable("192.168.1.2:51820", false);
  monitor->RunPathChecks();
  monitor->RunPathChecks();
  tester->Reachable("192.168.1.2:51820", true);
  monitor->RunPathChecks();  // answers again: the count starts over
  tester->Reachable("192.168.1.2:51820", false);
  monitor->RunPathChecks();
  monitor->RunPathChecks();
  EXPECT_EQ(1u, Switches().size()) << "fell back before the third failure in a row";
  // The count has gone 1, 2, 0, 1, 2, and this run makes it 3, which triggers the fall-back.
  EXPECT_TRUE(monitor->RunPathChecks());
  // The rapid test after a fall-back runs as a background task; without this wait the expectations
  // below could run before it has finished.
  monitor->WaitForTasks();
  EXPECT_EQ((std::vector<std::string>{"1 local 192.168.1.2:51820", "1 fallback"}), Switches());
  EXPECT_EQ(1u, requests.Of("client/wg/unlocal").size());
  // The rapid fall-back test tried the other LAN endpoint, not the failed one, and kept the
  // public path that answered.
  EXPECT_EQ(1, tester->Tested("192.168.1.3:51820"));
  EXPECT_TRUE(requests.Of("client/wg/relay").empty());
}

TEST_F(MonitorTest, TheRapidFallBackPrefersAnotherLanEndpointToThePublicOne) {
  addSite({"192.168.1.2:51820", "192.168.1.3:51820"});
  tester->Reachable("192.168.1.2:51820", true);
  tester->Reachable(kPublic, true);
  monitor->Start();
  monitor->RunPathChecks();
  tester->Reachable("192.168.1.2:51820", false);
  tester->Reachable("192.168.1.3:51820", true);
  for (int i = 0; i < 3; ++i) monitor->RunPathChecks();
  monitor->WaitForTasks();
  // The fall-back is reported first even though another LAN endpoint answers; the switch to that
  // one follows from the rapid test as a separate step.
  EXPECT_EQ((std::vector<std::string>{"1 local 192.168.1.2:51820", "1 fallback", "1 local 192.168.1.3:51820"}),
            Switches());
}

// The public endpoint never answers here. Three failed LAN checks cause the fall-back, whose rapid
// test then fails too, and the relay is requested without a further path check.
TEST_F(MonitorTest, AnUnreachableSiteAfterTheFallBackAsksForTheRelay) {
  addSite({"192.168.1.2:51820"});
  tester->Reachable("192.168.1.2:51820", true);
  monitor->Start();
  monitor->RunPathChecks();
  tester->Reachable("192.168.1.2:51820", false);
  for (int i = 0; i < 3; ++i) monitor->RunPathChecks();
  monitor->WaitForTasks();
  EXPECT_EQ(1u, requests.Of("client/wg/relay").size());
}

TEST_F(MonitorTest, ASiteWithoutLanEndpointsIsNeverLanTested) {
  addSite();
  monitor->Start();
  monitor->RunPathChecks();
  EXPECT_TRUE(Switches().empty());
  EXPECT_TRUE(requests.Of("client/wg/local").empty());
}

// ---- rapid tests ----

TEST_F(MonitorTest, AFailedRapidTestMakesTheNextFailedCheckAskForTheRelayAtOnce) {
  addSite();
  monitor->Start();
  // A failed rapid test makes five attempts and leaves the site's failure count high enough for a
  // single further failed check to send the request, instead of the usual three.
  EXPECT_FALSE(monitor->RapidTestPeer(kSite, kPublic));
  EXPECT_EQ(5, tester->Tested(kPublic));
  EXPECT_TRUE(requests.Of("client/wg/relay").empty()) << "the rapid test itself sends nothing";
  monitor->RunPathChecks();
  EXPECT_EQ(1u, requests.Of("client/wg/relay").size());
}

TEST_F(MonitorTest, ARapidTestStopsAtTheFirstSuccess) {
  addSite();
  tester->Reachable(kPublic, true);
  EXPECT_TRUE(monitor->RapidTestPeer(kSite, kPublic));
  EXPECT_EQ(1, tester->Tested(kPublic));
  // The candidates come from the argument, not from the site, which was added without LAN
  // endpoints. The first that answers is returned, and an empty string if none does.
  EXPECT_EQ("192.168.1.3:51820",
            [&] {
              tester->Reachable("192.168.1.3:51820", true);
              return monitor->RapidTestLocalEndpoints(kSite, {"192.168.1.2:51820", "192.168.1.3:51820"});
            }());
  EXPECT_EQ("", monitor->RapidTestLocalEndpoints(kSite, {"192.168.9.9:1"}));
}

// ---- probe reports ----

class MonitorProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerMonitorConfig c;
    c.send = requests.Sender();
    c.middleDev = tunnel.Middle();
    c.localIP = "100.90.128.10";
    c.siteStatus = &siteStatus;
    c.tester = std::make_shared<ScriptedTester>();
    c.manualPathChecks = true;
    // Short timings keep loss detection quick: three attempts of 30 ms take about 90 ms, far below
    // the five seconds that eventually allows.
    c.timings.probe = {.timeout = 30ms, .maxAttempts = 3};
    c.timings.probeIntervals = {.minInterval = 10ms, .maxInterval = 40ms};
    monitor = PeerMonitor::New(std::move(c));
  }
  void TearDown() override { monitor->Close(); }

  testing::TunnelHarness tunnel;
  std::unique_ptr<api::API> api = api::API::NewAPIStub();
  client::ApiSiteStatus siteStatus{*api};
  Requests requests;
  std::shared_ptr<PeerMonitor> monitor;
};

TEST_F(MonitorProbeTest, ProbeReportsReachTheApiAndTheStatusCallbackAndTheRttOutlivesADisconnection) {
  std::atomic<bool> up{true};
  auto responder = testing::ProbeResponder(fakes::IP("100.90.128.1"), 51821);
  // With up false the site returns no packets, so probes time out just as they would with a dead
  // peer.
  tunnel.SetSite([&](const testing::Bytes& p) { return up ? responder(p) : std::vector<testing::Bytes>{}; });
  std::atomic<int> reports{0};
  // Adds one only for site 1, so a report about another site would not satisfy the wait below.
  monitor->SetStatusChangeCallback([&](int64_t site) { reports += site == 1; });
  api->AddPeerStatus(1, "site-1", false, {}, kPublic, false, false);
  ASSERT_TRUE(monitor->AddPeer(1, "100.90.128.1:51821", kPublic, {}));
  monitor->Start();
  // The report reaches the API just after the monitor's own table.
  ASSERT_TRUE(eventually([&] {
    return monitor->GetConnectionQuality(1).connected && api->GetStatus().PeerStatuses[1].Connected;
  }));
  auto status = api->GetStatus().PeerStatuses[1];
  EXPECT_TRUE(status.Connected);
  EXPECT_GT(status.RTT, 0ns);
  EXPECT_EQ(kPublic, status.Endpoint);
  Duration rtt = monitor->GetConnectionQuality(1).rtt;
  EXPECT_GT(rtt, 0ns);
  // Waited for separately, because the callback may run after the tables above have been updated.
  EXPECT_TRUE(eventually([&] { return reports >= 1; }));

  up = false;
  ASSERT_TRUE(eventually([&] { return !monitor->GetConnectionQuality(1).connected; }));
  EXPECT_GT(monitor->GetConnectionQuality(1).rtt, 0ns) << "the last round-trip time is kept";
  EXPECT_TRUE(eventually([&] { return !api->GetStatus().PeerStatuses[1].Connected; }));
  // The probe replies were taken by the monitor's own stack; none leaked through to the host.
  EXPECT_TRUE(tunnel.ToHost().empty());
}

TEST_F(MonitorProbeTest, LowPowerIntervalsReachEveryProbeClientAndNormalOnesComeBack) {
  std::atomic<int> requestsSeen{0};
  tunnel.SetSite(testing::ProbeResponder(fakes::IP("100.90.128.1"), 51821, &requestsSeen));
  ASSERT_TRUE(monitor->AddPeer(1, "100.90.128.1:51821", kPublic, {}));
  monitor->Start();
  ASSERT_TRUE(eventually([&] { return requestsSeen >= 2; }));
  // Ten minutes is far longer than the test, so probing practically stops. The hole punch interval
  // is a separate setting and needs its own call.
  monitor->SetPeerInterval(600s, 600s);
  monitor->SetPeerHolepunchInterval(600s, 600s);
  EXPECT_EQ(600s, monitor->HolepunchInterval());
  // Leaves time for a probe already under way to finish before the count is read; the check below
  // still tolerates one more.
  std::this_thread::sleep_for(20ms);
  int seen = requestsSeen;
  std::this_thread::sleep_for(150ms);
  EXPECT_LE(requestsSeen.load(), seen + 1);
  monitor->ResetPeerInterval();
  monitor->ResetPeerHolepunchInterval();
  EXPECT_EQ(2s, monitor->HolepunchInterval());
  // Three more probes within five seconds are possible only if the reset also cuts short a wait
  // begun under the ten-minute interval.
  EXPECT_TRUE(eventually([&] { return requestsSeen >= seen + 3; }));
}

TEST_F(MonitorProbeTest, ARemovedSiteIsForgottenAndItsProbesStop) {
  std::atomic<int> requestsSeen{0};
  tunnel.SetSite(testing::ProbeResponder(fakes::IP("100.90.128.1"), 51821, &requestsSeen));
  ASSERT_TRUE(monitor->AddPeer(1, "100.90.128.1:51821", kPublic, {}));
  monitor->Start();
  ASSERT_TRUE(eventually([&] { return monitor->GetConnectionQuality(1).connected; }));
  monitor->RemovePeer(1);
  // Removal drops the round-trip time too, whereas a mere disconnection keeps the last one.
  auto q = monitor->GetConnectionQuality(1);
  EXPECT_FALSE(q.connected);
  EXPECT_EQ(0ns, q.rtt);
  std::this_thread::sleep_for(30ms);
  int seen = requestsSeen;
  // Longer than twice the 40 ms maximum interval, so a probe client still running would have
  // raised the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen, requestsSeen.load());
}

// ---- the exit node ping ----

// An exit node behind the tunnel that answers echo requests to `server` (optionally not).
testing::Site ExitNode(IPAddr server, std::atomic<bool>* up, std::atomic<int>* pings) {
  return [=](const testing::Bytes& p) -> std::vector<testing::Bytes> {
    // Lets through only echo requests: at least 28 bytes (20 of IPv4 header without options plus 8
    // of ICMP header), version 4, protocol 1 for ICMP in byte 9, and type 8 in byte 20.
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1 || p[20] != 8) return {};
    if (IPAddr::FromV4Bytes(p.data() + 16) != server) return {};
    // Counted before the up check, so pings left unanswered count as well.
    ++*pings;
    if (!*up) return {};
    // Identifier and sequence number are echoed back along with the payload, since the sender
    // matches a reply by them. The reply goes to the request's source address, at byte 12.
    uint16_t ident = fakes::get16(p, 24), seq = fakes::get16(p, 26);
    std::string data(p.begin() + 28, p.end());
    return {fakes::IPv4ICMPEcho(server, IPAddr::FromV4Bytes(p.data() + 12), 0, ident, seq, data)};
  };
}

TEST_F(MonitorProbeTest, TheExitNodeIsPingedFromItsTunnelAddressAndItsStatusReported) {
  std::atomic<bool> up{true};
  std::atomic<int> pings{0};
  tunnel.SetSite(ExitNode(fakes::IP("100.89.0.1"), &up, &pings));
  monitor->SetExitNode("100.89.0.1", "100.90.200.5");
  monitor->SetExitNode("100.89.0.1", "100.90.200.5");  // the same: nothing restarts
  ASSERT_TRUE(eventually([&] {
    // The status is optional and empty while no exit node is set, so it is checked before it is
    // read.
    auto s = api->GetStatus().ExitNodeStatus;
    return s && s->Connected;
  }));
  auto status = *api->GetStatus().ExitNodeStatus;
  EXPECT_GT(status.RTT, 0ns);
  EXPECT_EQ("100.89.0.1", status.Endpoint);
  // A second monitor started by the repeated SetExitNode would have sent its own ping and made
  // this two.
  EXPECT_EQ(1, pings.load()) << "one ping per cycle, and one monitor";
  EXPECT_TRUE(tunnel.ToHost().empty()) << "the echo reply reached the host";

  monitor->ClearExitNode();
  // Checked without waiting: the status has to be gone by the time ClearExitNode returns.
  EXPECT_FALSE(api->GetStatus().ExitNodeStatus);
  // The tunnel address is the host's again: an echo reply to it passes.
  tunnel.FromSite(fakes::IPv4ICMPEcho(fakes::IP("100.89.0.1"), fakes::IP("100.90.200.5"), 0, 1, 1, "x"));
  // Exactly one packet, the one injected above, so no reply to an earlier ping reached the host
  // late.
  EXPECT_TRUE(eventually([&] { return tunnel.ToHost().size() == 1; }));
}

}  // namespace
}  // namespace norvan::peers::monitor
