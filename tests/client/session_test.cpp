// A tunnel session's life against the fake control server over loopback: registration on
// connect, the exit node candidates, authentication failure, restart, power modes and the
// socket rebind. The server never sends client/wg/connect here, so no interface is made.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <tuple>
#include <thread>

#include "api/api.h"
#include "api/http_client.h"
#include "client/client.h"
#include "client/client_access.h"
#include "fake-control-server/server.h"
#include "logger/logger.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace norvan::client {
namespace {

using namespace std::chrono_literals;
using websocket::Json;

// Polls pred on the calling thread every 10 ms, so pred may run many times and must not change
// what it checks.
template <class Pred>
bool eventually(Pred pred, Duration timeout = 5s) {
  auto deadline = MonoClock::now() + timeout;
  while (MonoClock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is captured in memory because several tests can see a step of the client only by its
    // log line. It is installed before the server and the client exist, so nothing they write
    // early is missed.
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
    ASSERT_TRUE(server_.Start());
  }

  // Also runs after a failed ASSERT, so it must cope with a session in any state. The order
  // matters: StopTunnel lets the session thread end, the join comes before client_ is destroyed
  // because that thread uses it, and the server outlives the client. A test that has joined
  // already leaves session_ not joinable, hence the check; destroying a joinable std::thread would
  // end the whole process.
  void TearDown() override {
    if (client_) (void)client_->StopTunnel();
    if (session_.joinable()) session_.join();
    client_.reset();
    server_.Stop();
    logger::SetOutput(logger::StdoutWriter());
  }

  // Builds the client but starts no session, so a test can still set up the server's replies
  // between init and start. With the default components the client gets no test doubles from here.
  void init(Duration debounce = {}, ClientComponents components = {}, std::string socketPath = {}) {
    ClientConfig config;
    config.SocketPath = std::move(socketPath);
    config.LogLevel = "DEBUG";
    config.SkipPermissionCheck = true;
    config.Version = "1.5.0";
    config.Agent = "Norvan Client";
    config.WakeUpDebounce = debounce;
    // The callback may run on another thread than the test's, so the counter it raises is atomic.
    config.OnTerminated = [this] { ++terminated_; };
    auto client = Client::Init(Context::Background(), config, std::move(components));
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  TunnelConfig tunnelConfig() {
    TunnelConfig c;
    c.Endpoint = server_.URL();
    c.ID = "id";
    c.Secret = "secret";
    c.Holepunch = true;
    c.DNS = "10.0.0.1";
    return c;
  }

  // StartTunnel gets a thread of its own so the test can play the server meanwhile. The
  // configuration is built on the calling thread, before the new one starts. The result is
  // dropped; tests judge the session by the server's messages, the log and the status.
  void start() {
    session_ = std::thread([this, c = tunnelConfig()] { (void)client_->StartTunnel(c); });
  }

  bool logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }
  // Searches one copy of the log, so lines written meanwhile cannot disturb the positions. Tests
  // compare the result exactly, to prove that something happened once and not again.
  int count(const std::string& text) const {
    std::string all = log_->Text();
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  std::shared_ptr<logger::StringWriter> log_;
  fakecontrol::FakeControlServer server_;
  std::unique_ptr<Client> client_;
  std::thread session_;
  std::atomic<int> terminated_{0};
};

TEST_F(SessionTest, RegistersAndReportsTheExitNodeCandidates) {
  init();
  start();
  auto reg = server_.WaitForMessage("client/wg/register", 5s);
  ASSERT_TRUE(reg);
  const Json& r = reg->message.Data;
  // A 32-byte key in base64 takes 44 characters: eleven groups of four, the last one padded.
  EXPECT_EQ(44u, r["publicKey"].get<std::string>().size());
  EXPECT_EQ(false, r["relay"]);
  EXPECT_EQ("1.5.0", r["clientVersion"]);
  EXPECT_EQ("Norvan Client", r["clientAgent"]);
  EXPECT_EQ(true, r["backwardsCompatible"]);
  EXPECT_EQ(16u, r["chainId"].get<std::string>().size());
  // There is nothing to report yet; results first appear in the registration that follows the
  // candidates.
  EXPECT_FALSE(r.contains("pingResults"));
  EXPECT_TRUE(client_->API().GetStatus().Connected);

  TunnelConfig current = client_->GetTunnelConfig();
  EXPECT_EQ(std::vector<std::string>{"10.0.0.1:53"}, current.PublicDNS);
  EXPECT_EQ(std::vector<std::string>{"8.8.8.8:53"}, current.UpstreamDNS);

  auto request = server_.WaitForMessage("client/ping/request", 5s);
  ASSERT_TRUE(request);
  std::string chain = request->message.Data["chainId"];
  Json candidates = {{{"exitNodeId", 4}, {"exitNodeName", "x"}, {"endpoint", "x.example"}, {"weight", 1}}};
  // The same candidates go out first under a chain the client never asked for. Waiting for the
  // discard line before sending the right chain makes sure the second registration below is caused
  // by the matching answer alone.
  ASSERT_TRUE(server_.Send({"client/ping/exitNodes", {{"exitNodes", candidates}, {"chainId", "ffffffffffffffff"}}, 0}));
  ASSERT_TRUE(eventually([&] { return logged("Discarding duplicate/stale client/ping/exitNodes"); }));
  ASSERT_TRUE(server_.Send({"client/ping/exitNodes", {{"exitNodes", candidates}, {"chainId", chain}}, 0}));
  // Passing the first registration's seq makes the wait look past it; otherwise that message would
  // match at once.
  auto second = server_.WaitForMessage("client/wg/register", 5s, reg->seq);
  ASSERT_TRUE(second);
  EXPECT_EQ(4, second->message.Data["pingResults"][0]["exitNodeId"]);
  // Within one session the key stays while each registration gets a chain of its own.
  EXPECT_EQ(r["publicKey"], second->message.Data["publicKey"]);
  EXPECT_NE(r["chainId"], second->message.Data["chainId"]);

  ASSERT_TRUE(client_->StopTunnel());
  session_.join();
  EXPECT_TRUE(server_.WaitForMessage("client/disconnecting", 5s));
  EXPECT_FALSE(client_->TunnelRunning());
  EXPECT_FALSE(client_->API().GetStatus().Connected);
  EXPECT_TRUE(logged("Norvan client service stopped"));
}

// The host's resolvers as the monitor reports them replace the default upstream servers on
// every change, not only the first.
TEST_F(SessionTest, SystemDNSChangesKeepReplacingTheDefaultUpstream) {
  // Stands in for the host's monitor: it only hands its callback to the test, which then reports
  // resolver changes itself.
  struct Monitor final : SystemDNSMonitor {
    explicit Monitor(DNSChangeCallback cb, std::function<void(DNSChangeCallback)> keep) { keep(std::move(cb)); }
    void Start(const ContextPtr&) override {}
    void Stop() override {}
    void SetExcludeIP(const IPAddr&) override {}
  };
  // The factory may run on the session's thread while the test reads the callback, so both sides
  // take this lock.
  std::mutex mu;
  DNSChangeCallback report;
  ClientComponents components;
  components.newSystemDNSMonitor = [&](Duration, DNSChangeCallback cb) -> std::unique_ptr<SystemDNSMonitor> {
    return std::make_unique<Monitor>(std::move(cb), [&](DNSChangeCallback c) {
      std::lock_guard lock(mu);
      report = std::move(c);
    });
  };
  init({}, std::move(components));
  start();
  ASSERT_TRUE(server_.WaitForMessage("client/wg/register", 5s));
  // The callback is copied under the lock and called without it.
  auto callback = [&] {
    std::lock_guard lock(mu);
    return report;
  }();
  ASSERT_TRUE(callback);
  callback({"192.0.2.53:53"});
  EXPECT_EQ(std::vector<std::string>{"192.0.2.53:53"}, client_->GetTunnelConfig().UpstreamDNS);
  callback({"198.51.100.53:53", "198.51.100.54:53"});  // another network
  TunnelConfig now = client_->GetTunnelConfig();
  EXPECT_EQ((std::vector<std::string>{"198.51.100.53:53", "198.51.100.54:53"}), now.UpstreamDNS);
  EXPECT_EQ(now.UpstreamDNS, now.PublicDNS);
  EXPECT_FALSE(logged("Not updating UpstreamDNS"));
  // The session must be over before this function returns, because the factory holds references to
  // the locals mu and report.
  ASSERT_TRUE(client_->StopTunnel());
  session_.join();
}

TEST_F(SessionTest, RejectedCredentialsEndTheSessionWithAuthExpired) {
  init();
  // Must be set before start, so that the session's first token request is already refused.
  server_.SetTokenReply(std::pair{401, std::string("bad credentials")});
  start();
  ASSERT_TRUE(eventually([&] { return terminated_ > 0; }));
  session_.join();
  auto status = client_->API().GetStatus();
  EXPECT_TRUE(status.Terminated);
  ASSERT_TRUE(status.ClientError);
  EXPECT_EQ("AUTH_EXPIRED", status.ClientError->Code);
  EXPECT_EQ("bad credentials", status.ClientError->Message);
  EXPECT_FALSE(client_->TunnelRunning());
  // The session thread has ended; the pause gives a second termination callback time to show up
  // before the exact count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(1, terminated_);
}

TEST_F(SessionTest, RestartReplacesTheSessionCompletely) {
  init();
  start();
  auto first = server_.WaitForMessage("client/wg/register", 5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(client_->RestartTunnel(tunnelConfig()));
  auto bye = server_.WaitForMessage("client/disconnecting", 5s);
  ASSERT_TRUE(bye);
  // Only a registration after the goodbye counts, which proves the order: the old session signs
  // off before the new one registers.
  auto second = server_.WaitForMessage("client/wg/register", 5s, bye->seq);
  ASSERT_TRUE(second);
  EXPECT_NE(first->message.Data["publicKey"], second->message.Data["publicKey"]);  // a new key per session
  // Polled, because the server may notice the old connection's end a little later than the client.
  EXPECT_TRUE(eventually([&] { return server_.OpenConnections() == 1; }));
  EXPECT_TRUE(client_->TunnelRunning());
}

TEST_F(SessionTest, WakeUpWaitsForTheDebounceAndLowPowerCancelsIt) {
  // The debounce is long enough for two calls in a row to fall within it, and short enough to wait
  // out.
  init(150ms);
  start();
  ASSERT_TRUE(server_.WaitForMessage("client/wg/register", 5s));

  // The first "normal" after start is a wake-up too; a second one within the debounce is not.
  ASSERT_TRUE(client_->SetPowerMode("normal"));
  ASSERT_TRUE(client_->SetPowerMode("normal"));
  EXPECT_EQ(1, count("Wake-up requested, starting 150ms debounce timer"));
  EXPECT_TRUE(logged("Wake-up already pending, ignoring duplicate request"));
  // The switch itself comes only when the timer fires, so it is awaited before low power is
  // requested; otherwise that request would cancel it.
  ASSERT_TRUE(eventually([&] { return logged("Switched to normal power mode"); }));

  ASSERT_TRUE(client_->SetPowerMode("low"));
  EXPECT_TRUE(logged("Switched to low power mode"));
  EXPECT_TRUE(eventually([&] { return server_.OpenConnections() == 0; }));
  EXPECT_FALSE(client_->API().GetStatus().Connected);

  // Low power keeps the socket but does not punch holes after a rebind.
  ASSERT_TRUE(client_->RebindSocket());
  EXPECT_TRUE(logged("Successfully rebound UDP socket on port "));
  EXPECT_TRUE(logged("Skipping hole punch trigger due to low power mode"));

  ASSERT_TRUE(client_->SetPowerMode("normal"));
  ASSERT_TRUE(client_->SetPowerMode("low"));
  EXPECT_TRUE(logged("Cancelling pending wake-up timer"));
  // Twice the debounce: a timer that had survived the cancellation would have fired by now and
  // raised the count to 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1, count("Switched to normal power mode"));
  EXPECT_EQ(0, server_.OpenConnections());

  // After a cancelled wake-up a new one must still work, so the count goes from 1 to 2 and the
  // connection returns.
  ASSERT_TRUE(client_->SetPowerMode("normal"));
  ASSERT_TRUE(eventually([&] { return count("Switched to normal power mode") == 2; }));
  EXPECT_TRUE(eventually([&] { return server_.OpenConnections() == 1; }));
}

// A rebind reopens the socket the session had on the port it had: a dual-stack session stays
// dual-stack (IPv6 sites and relays stay reachable).
TEST_F(SessionTest, RebindKeepsTheSocketFamilyAndPort) {
  init();
  start();
  ASSERT_TRUE(server_.WaitForMessage("client/wg/register", 5s));
  auto bind = testing::ClientAccess::SharedBind(*client_);
  ASSERT_TRUE(bind);
  const AddrPort before = bind->LocalAddr();
  // A trial socket on the IPv6 wildcard address shows whether the host has IPv6; on a host without
  // it the family check is skipped. Port 0 lets the system choose, so the trial cannot collide
  // with the session's port.
  if (UDPConn::Listen(AddrPort{*IPAddr::Parse("::"), 0})) {
    EXPECT_EQ(before.addr.ToString(), "::");  // the host has IPv6
  }
  ASSERT_TRUE(client_->RebindSocket());
  EXPECT_EQ(bind->LocalAddr(), before);
  // A second round shows that the first rebind kept the address for later ones too.
  ASSERT_TRUE(client_->RebindSocket());
  EXPECT_EQ(bind->LocalAddr(), before);
}

// POST /jit-connect is work a local caller starts at will: repeats for one site share one
// repeated request, requests for many resources are capped, and none costs a thread.
TEST_F(SessionTest, JITRequestsShareOneSenderPerSiteAndStayBounded) {
  norvan::testing::TempDir dir;
  std::string where = "unix:" + (dir / "api.sock");
  init({}, {}, dir / "api.sock");
  ASSERT_TRUE(client_->StartApi());
  start();
  ASSERT_TRUE(server_.WaitForMessage("client/wg/register", 5s));
  ASSERT_EQ(api::testing::Do(where, "GET", "/status").status, 200);  // the request pool is up

  constexpr int kBurstThreads = 5;  // the four callers and the sampler below
  // Sends 500 requests from four threads and returns the highest thread count seen, then how many
  // were accepted with 202 and how many were not. body(i) makes the JSON for request i.
  auto burst = [&](auto body) {
    int most = 0;
    std::atomic<int> accepted{0}, failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        // Caller t takes t, t + 4, t + 8 and so on: caller 1 sends 1, 5, up to 497. Each number is
        // sent once, 125 per caller.
        for (int i = t; i < 500; i += 4) {
          int status = api::testing::Do(where, "POST", "/jit-connect", body(i)).status;
          // The conditional picks the counter to raise. Every request lands in one of the two, so
          // their sum reaches 500 and ends the sampler's loop.
          ++(status == 202 ? accepted : failed);
        }
      });
    }
    // Only this thread writes most, and it is read after the join, so a plain int is enough.
    auto sample = std::thread([&] {
      while (accepted + failed < 500) {
        most = std::max(most, norvan::testing::ThreadCount());
        std::this_thread::sleep_for(1ms);
      }
    });
    for (auto& c : callers) c.join();
    sample.join();
    return std::tuple{most, accepted.load(), failed.load()};
  };
  // Collects distinct chain IDs, not messages, because a pending request is sent repeatedly under
  // one chain. The contains check must come first: indexing a const Json with a key it lacks is
  // not allowed.
  auto chainsOf = [&](std::string_view key) {
    std::set<std::string> chains;
    for (const auto& m : server_.Messages("client/wg/server/peer/init")) {
      if (m.message.Data.contains(key) && m.message.Data[key] != "") chains.insert(m.message.Data["chainId"]);
    }
    return chains;
  };

  int before = norvan::testing::ThreadCount();
  auto start = MonoClock::now();
  auto [most, accepted, failed] = burst([](int) { return R"({"site":"7"})"; });
  // 500 requests over four callers within a second leave about 8 ms for each, so no call can be
  // waiting for an answer from the site.
  EXPECT_LT(MonoClock::now() - start, 1s);
  EXPECT_EQ(accepted, 500);
  EXPECT_LE(most, before + kBurstThreads + 1) << "the control channel's sender task at most";
  ASSERT_TRUE(eventually([&] { return !chainsOf("siteId").empty(); }));
  // Time for a second chain to appear, if repeats for one site did start another request.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(chainsOf("siteId").size(), 1u);
  EXPECT_EQ(testing::ClientAccess::ChainState(*client_).peerInits.size(), 1u);

  std::tie(most, accepted, failed) =
      burst([](int i) { return R"({"resource":"r)" + std::to_string(i) + R"("})"; });
  // The site's request from the first burst is still pending and holds one place, which leaves one
  // fewer than the cap for the resources.
  EXPECT_EQ(accepted, static_cast<int>(Client::kMaxPendingJITRequests) - 1);
  EXPECT_EQ(failed, 500 - accepted);
  EXPECT_LE(most, before + kBurstThreads + 1);
  EXPECT_EQ(testing::ClientAccess::ChainState(*client_).peerInits.size(), Client::kMaxPendingJITRequests);
  // Polled, since a request is accepted before its message has necessarily reached the server.
  // Each accepted resource must end up with a chain of its own.
  EXPECT_TRUE(eventually([&] { return chainsOf("resourceId").size() == static_cast<size_t>(accepted); }));
}

}  // namespace
}  // namespace norvan::client
