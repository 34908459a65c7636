// The control channel against the fake control server, over real loopback sockets. The
// channel's time is a FakeScheduler: its waits (reconnects, ping ticks, send pacing) pass when
// a test advances it, and only the network I/O is waited for in real time.
#include "websocket/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/timer.h"
#include "fake-control-server/admin.h"
#include "fake-control-server/connect_proxy.h"
#include "fake-control-server/server.h"
#include "logger/logger.h"
#include "support/thread_count.h"
#include "websocket/frame.h"
#include "websocket/token.h"

namespace norvan::websocket {
namespace {

using namespace std::chrono_literals;
using fakecontrol::ConnectProxy;
using fakecontrol::FakeControlServer;
using fakecontrol::ProxyOptions;
using fakecontrol::ServerOptions;

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // Keeps the name pointer, so pass a literal or a string that outlives this object. The old value
  // is copied, because setenv may invalidate what getenv returned. The environment belongs to the
  // whole process: create this before the client that should see the value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable did not exist, in which case the destructor unsets it instead of
  // leaving it set to an empty value.
  std::optional<std::string> old_;
};

// Polls in real time, every 5 ms, on the calling thread. The predicate may do work of its own, as
// AdvanceUntil's does when it moves the fake time.
template <class Pred>
bool eventually(Pred pred, Duration timeout = 5s) {
  auto deadline = MonoClock::now() + timeout;
  while (MonoClock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// What the channel's callbacks and handlers saw.
struct Events {
  // Guards all the fields below, since callbacks write them while the test thread reads. The
  // accessors lock for themselves and hand out copies, so don't call them with mu held: the mutex
  // is not recursive.
  std::mutex mu;
  int connects = 0;
  std::vector<std::string> tokens;
  std::vector<ExitNode> exitNodes;
  std::vector<std::pair<int, std::string>> authErrors;
  std::vector<WSMessage> messages;

  int Connects() {
    std::lock_guard lock(mu);
    return connects;
  }
  std::size_t AuthErrors() {
    std::lock_guard lock(mu);
    return authErrors.size();
  }
  std::vector<WSMessage> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SKIP_TLS_VERIFY");
    // Proxy settings of the machine running the tests would otherwise send the loopback traffic
    // elsewhere. Tests that want a proxy set it again with ScopedEnv.
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
      ::unsetenv(v);
    }
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
  }

  void TearDown() override {
    // The client goes first. Its callbacks point into this fixture, and events_, declared after
    // client_, would be destroyed before it if this were left to the members' own order. It also
    // puts the shutdown lines into the log printed on failure.
    client_.reset();
    if (HasFailure()) std::cout << "---- channel log ----\n" << log_->Text();
    logger::SetOutput(logger::StdoutWriter());
  }

  FakeControlServer& StartServer(ServerOptions options = {}) {
    // The server stamps what it receives with the fake time, so gaps between requests are measured
    // in advanced time and not in real time.
    options.clock = &time_;
    server_ = std::make_unique<FakeControlServer>(std::move(options));
    auto st = server_->Start();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // a reference.
    EXPECT_TRUE(st) << st.error().message();
    return *server_;
  }

  // A client wired to `events_`, with a handler that records "test/*" and wg/connect messages.
  Client& MakeClient(const std::string& endpoint, Duration pingInterval = 30s, std::vector<ClientOption> options = {}) {
    options.push_back(WithScheduler(time_));
    // The new client is built before the assignment destroys the previous one, so a test that must
    // not have two alive resets client_ first. References from earlier calls dangle afterwards,
    // while the counts in events_ carry on from one client to the next.
    client_ = std::make_unique<Client>("client-id", "client-secret", "", endpoint, pingInterval, std::move(options));
    client_->OnConnect([this] {
      std::lock_guard lock(events_.mu);
      ++events_.connects;
      return Status{};
    });
    client_->OnTokenUpdate([this](const std::string& token, const std::vector<ExitNode>& nodes) {
      std::lock_guard lock(events_.mu);
      // Tokens pile up, one entry per update, whereas the exit nodes are replaced and show the
      // latest update.
      events_.tokens.push_back(token);
      events_.exitNodes = nodes;
    });
    client_->OnAuthError([this](int status, const std::string& message) {
      std::lock_guard lock(events_.mu);
      events_.authErrors.emplace_back(status, message);
    });
    // Other message types don't reach events_. A test that expects one registers its own handler,
    // and its messages don't count in events_.Messages().
    for (const char* type : {"test/a", "test/b", "client/wg/connect"}) {
      client_->RegisterHandler(type, [this](const WSMessage& m) {
        std::lock_guard lock(events_.mu);
        events_.messages.push_back(m);
      });
    }
    return *client_;
  }

  // Searches everything logged since SetUp, so text from an earlier step matches too. Wait for
  // text that the step under test is the first to produce.
  bool LogHas(std::string_view text) { return log_->Text().find(text) != std::string::npos; }
  bool WaitForLog(std::string_view text, Duration timeout = 5s) {
    return eventually([&] { return LogHas(text); }, timeout);
  }

  // Moves the channel's time on by `step` whenever something waits for it, until pred holds;
  // what happens between the steps (sends, their arrival) takes real time.
  template <class Pred>
  bool AdvanceUntil(Pred pred, Duration step) {
    return eventually([&] {
      if (pred()) return true;
      // Advancing while nothing waits would be lost: a wait that starts later counts from the new
      // time. Returning false then gives the channel's threads a real 5 ms before the next step.
      if (time_.Pending() > 0) time_.Advance(step);
      return false;
    });
  }

  // Returns once the channel's sender task has done every step that was due and the server
  // holds every message sent before: a sender of its own queues behind those steps, and its
  // one message arrives after theirs.
  void FlushSenders(Client& client) {
    auto all = server_->Messages();
    // Taking the newest sequence number as the lower bound keeps a "test/flush" left by an earlier
    // call from satisfying this wait.
    uint64_t after = all.empty() ? 0 : all.back().seq;
    // One attempt is enough, as the first message goes out without any advance of the time. The
    // hour-long interval keeps the sender from being due again.
    IntervalSender flush = client.SendMessageInterval("test/flush", Json::object(), 1h, 1);
    EXPECT_TRUE(server_->WaitForMessage("test/flush", 5s, after));
    flush.stop();
  }

  // Members are destroyed in reverse order, so being first makes this the last to go.
  FakeScheduler time_;  // first: the server and the client read it until they are gone
  std::shared_ptr<logger::StringWriter> log_;
  std::unique_ptr<FakeControlServer> server_;
  std::unique_ptr<Client> client_;
  Events events_;
};

TEST_F(ChannelTest, TokenIsPostedUnderTheEndpointPathAndTheSocketOpensAtTheHostRoot) {
  fakecontrol::Scenario scenario;
  scenario.tokenExitNodes = Json::parse(R"([{"endpoint":"198.51.100.9:21820","relayPort":0,"publicKey":"k","siteIds":[3]}])");
  ServerOptions options;
  options.scenario = scenario;
  auto& server = StartServer(options);
  // The trailing slash must not double up in the token path, which is "/base/api/..." below, and
  // the WebSocket target must drop "/base" altogether.
  Client& client = MakeClient(server.URL() + "/base/");
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  EXPECT_TRUE(client.IsConnected());

  auto requests = server.TokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/base/api/auth/client/get-token");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(requests[0].csrfToken, "t-wiih-wklxikkhbt");
  // Compares the exact text, so the order of the keys and the presence of an empty userToken are
  // part of the check.
  EXPECT_EQ(requests[0].body, R"({"clientId":"client-id","secret":"client-secret","userToken":""})");

  auto handshakes = server.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_TRUE(handshakes[0].target.starts_with("/api/ws?clientType=client&token=tok-1-")) << handshakes[0].target;
  EXPECT_EQ(handshakes[0].status, 101);
  {
    std::lock_guard lock(events_.mu);
    ASSERT_EQ(events_.tokens.size(), 1u);
    // The token handed to the callback and the one used in the handshake have to be the same, or a
    // listener would store a token the connection doesn't use.
    EXPECT_EQ(handshakes[0].query.at("token"), events_.tokens[0]);
    ASSERT_EQ(events_.exitNodes.size(), 1u);
    EXPECT_EQ(events_.exitNodes[0].Endpoint, "198.51.100.9:21820");
  }
  EXPECT_TRUE(LogHas(fmt::format(
      R"(websocket: Requesting token from {}/base/api/auth/client/get-token with body: {{"clientId":"client-id","secret":"***REDACTED***","userToken":"***REDACTED***"}})",
      server.URL())));
  EXPECT_TRUE(LogHas("websocket: Received token: ***REDACTED***"));
  // These look through the entire log, so a secret or token leaking from any other line fails the
  // test too.
  EXPECT_FALSE(LogHas("client-secret"));
  EXPECT_FALSE(LogHas("tok-1-"));
}

// Three clients in turn meet the same server and differ only in the environment they start with.
// As events_ is shared, the connect count reads 0, then 1, then 2.
TEST_F(ChannelTest, WssVerifiesTheServerAgainstTheTrustStoreUnlessToldNotTo) {
  ServerOptions options;
  options.tls = true;
  auto& server = StartServer(options);
  std::string pem = ::testing::TempDir() + "/fake-control-ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client reads it.
  std::ofstream(pem) << server.CertificatePEM();

  {
    // Untrusted self-signed certificate: the token exchange fails and the loop retries.
    Client& client = MakeClient(server.URL());
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(WaitForLog("websocket: Failed to connect: failed to get token: failed to request new token: Post \""));
    EXPECT_EQ(events_.Connects(), 0);
    // Stops the retry loop here. Left running, it could still be alive when the next block changes
    // the trust settings.
    client_.reset();
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", pem);
    Client& client = MakeClient(server.URL());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
    // Resets before the block ends, so the client is gone by the time ScopedEnv takes the variable
    // back.
    client_.reset();
  }
  {
    ScopedEnv skip("SKIP_TLS_VERIFY", "true");
    Client& client = MakeClient(server.URL());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(eventually([&] { return events_.Connects() == 2; }));
    EXPECT_TRUE(LogHas("websocket: TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable"));
    EXPECT_TRUE(LogHas("websocket: WebSocket TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable"));
  }
  // The untrusted client gave up during the token request, so it left no failed handshake in this
  // list.
  for (const auto& h : server.Handshakes()) EXPECT_EQ(h.status, 101);
}

TEST_F(ChannelTest, WssGoesThroughTheConnectProxy) {
  ServerOptions options;
  options.tls = true;
  options.certificateNames = {"control.test"};
  auto& server = StartServer(options);
  std::string pem = ::testing::TempDir() + "/fake-control-proxy-ca.pem";
  std::ofstream(pem) << server.CertificatePEM();
  ProxyOptions proxyOptions;
  proxyOptions.hosts["control.test"] = "127.0.0.1";  // only the proxy knows this name
  ConnectProxy proxy(proxyOptions);
  ASSERT_TRUE(proxy.Start());

  ScopedEnv trust("SSL_CERT_FILE", pem);
  ScopedEnv via("HTTPS_PROXY", proxy.URL());
  std::string endpoint = fmt::format("https://control.test:{}", server.Port());
  Client& client = MakeClient(endpoint);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  std::string authority = fmt::format("control.test:{}", server.Port());
  // Both connections open a tunnel of their own, and both pass the host name on unresolved.
  // Resolving it locally would fail, because the name is known to the proxy alone.
  EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{authority, authority}));  // token, then WebSocket
}

TEST_F(ChannelTest, ForbiddenTokenExchangeReportsAnAuthError) {
  auto& server = StartServer();
  server.SetTokenReply(std::make_pair(403, "client disabled"));
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  // The time stands still in this test, so the wait before another try doesn't end and the count
  // stays at one.
  ASSERT_TRUE(eventually([&] { return events_.AuthErrors() == 1; }));
  {
    std::lock_guard lock(events_.mu);
    EXPECT_EQ(events_.authErrors[0], std::make_pair(403, std::string("client disabled")));
  }
  EXPECT_TRUE(LogHas("websocket: Failed to get token with status code: 403, body: client disabled"));
  EXPECT_TRUE(LogHas("Authentication failed: failed to get token: authentication error (status 403): client "
                     "disabled. Terminating tunnel and retrying..."));
  // Without a token the channel must not get as far as opening the WebSocket.
  EXPECT_TRUE(server.Handshakes().empty());
}

TEST_F(ChannelTest, ServerErrorRetriesAfterThreeSecondsWithoutAuthError) {
  auto& server = StartServer();
  server.QueueTokenReply(500, "boom");
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  // The wait has to be registered before the time moves. Advancing earlier would make the three
  // seconds start from the later time, and the retry would not come.
  ASSERT_TRUE(time_.WaitForPending(1, 5s));  // the wait before the retry
  // Stops 100 ms short of the interval to show that the retry is not early; the next 100 ms
  // complete it.
  time_.Advance(Client::kReconnectInterval - 100ms);
  EXPECT_EQ(time_.Pending(), 1u);  // still waiting
  time_.Advance(100ms);
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  auto requests = server.TokenRequests();
  ASSERT_EQ(requests.size(), 2u);
  // Both stamps come from the fake clock: 2.9 s and 0.1 s were advanced between them, so the gap
  // is about 3 s however slowly the test runs.
  auto gap = requests[1].at - requests[0].at;
  EXPECT_GE(gap, 2900ms);
  EXPECT_LT(gap, 4s);
  // A server error says nothing about the credentials, so it must not be reported the way a 401 or
  // 403 is.
  EXPECT_EQ(events_.AuthErrors(), 0u);
  EXPECT_TRUE(LogHas("websocket: Failed to connect: failed to get token: failed to get token with status code: "
                     "500, body: boom. Retrying in 3s..."));
}

TEST_F(ChannelTest, UnauthorizedHandshakeFetchesANewTokenNextTime) {
  auto& server = StartServer();
  // The refusal hits the first handshake; the second one is accepted, as the status codes below
  // show.
  server.RejectHandshakes(401);
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(time_.WaitForPending(1, 5s));  // the wait before the retry
  time_.Advance(Client::kReconnectInterval);
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  {
    std::lock_guard lock(events_.mu);
    ASSERT_EQ(events_.authErrors.size(), 1u);
    EXPECT_EQ(events_.authErrors[0], std::make_pair(401, std::string("WebSocket connection unauthorized")));
    // Two updates with different tokens prove that the 401 threw the first token away. After a
    // lost connection, by contrast, the cached token is used again.
    ASSERT_EQ(events_.tokens.size(), 2u);
    EXPECT_NE(events_.tokens[0], events_.tokens[1]);
  }
  auto handshakes = server.Handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[0].status, 401);
  EXPECT_EQ(handshakes[1].status, 101);
  EXPECT_NE(handshakes[0].query.at("token"), handshakes[1].query.at("token"));
  EXPECT_TRUE(LogHas("websocket: WebSocket connection rejected with 401 Unauthorized"));
}

TEST_F(ChannelTest, ReconnectsWithTheCachedTokenWhenTheServerDropsOrClosesTheConnection) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));

  // Ends the connection without a close frame, which the client reports as 1006. No time is
  // advanced before the next connect is expected, so reconnecting after a lost connection must not
  // sit out the retry interval.
  ASSERT_TRUE(server.DropConnection());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 2; }));
  EXPECT_TRUE(LogHas("websocket: connection closed: websocket: close 1006 (abnormal closure): unexpected EOF"));

  // A proper close frame takes another path: it is logged as a read error carrying the server's
  // code and reason, but leads to the same reconnect.
  ASSERT_TRUE(server.CloseConnection(1011, "maintenance"));
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 3; }));
  EXPECT_TRUE(LogHas("websocket: read error: websocket: close 1011 (internal server error): maintenance"));

  // Three connections on one token request show that the cached token served all of them.
  EXPECT_EQ(server.TokenRequests().size(), 1u);
  EXPECT_EQ(server.Connections(), 3);
  // Polled, because the server may notice the end of an old connection a little after the new one
  // is up.
  EXPECT_TRUE(eventually([&] { return server.OpenConnections() == 1; }));
}

TEST_F(ChannelTest, FramesOfAllKindsAndHostileInputLeaveTheChannelUp) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(server.WaitForOpenConnections(1, 5s));

  ASSERT_TRUE(server.Send(WSMessage{"test/a", Json::parse(R"({"n":1})"), 5}));
  ASSERT_TRUE(eventually([&] { return events_.Messages().size() == 1; }));
  // Read straight after the handler ran, so the version has to be stored before the message is
  // handed over.
  EXPECT_EQ(client.ConfigVersion(), 5);

  // From here on comes a run of frames that must not reach a handler, followed by one good
  // message. As messages are handled in order, the arrival of the good one shows that all the
  // others are done with. The flag selects the kind of frame the channel unpacks with gzip.
  ASSERT_TRUE(server.SendRaw("not json", false));
  ASSERT_TRUE(server.SendRaw("not gzip", true));
  ASSERT_TRUE(server.SendRaw(GzipCompress("{broken"), true));
  // The version is taken over even though the message itself is ignored for lack of a type: the
  // log below shows it set to 6.
  ASSERT_TRUE(server.SendRaw(R"({"data":{"x":1},"configVersion":6})", false));  // no type
  // A version given as a string and not a number: this message must not be delivered, although its
  // type has a handler.
  ASSERT_TRUE(server.SendRaw(R"({"type":"test/a","configVersion":"7"})", false));
  // Ten bytes over the limit. The channel has to skip the whole frame and find the start of the
  // next one, or the messages after it would be lost.
  ASSERT_TRUE(server.SendRaw(std::string(kMaxMessageBytes + 10, ' '), false));
  ASSERT_TRUE(server.SendRaw(R"({"type":"unknown/type","data":{}})", false));  // resets the version
  ASSERT_TRUE(server.Send(WSMessage{"test/b", Json::parse(R"({"n":2})"), 0}, /*gzip=*/true));

  // Generous: the 16 MiB frame takes a while under the sanitizers.
  ASSERT_TRUE(eventually([&] { return events_.Messages().size() == 2; }, 60s));
  auto messages = events_.Messages();
  // The second recorded message is the last one sent, so nothing in between was delivered.
  EXPECT_EQ(messages[1].Type, "test/b");
  EXPECT_EQ(messages[1].Data["n"], 2);
  EXPECT_EQ(client.ConfigVersion(), 0);
  EXPECT_TRUE(LogHas("websocket: failed to parse message: "));
  EXPECT_TRUE(LogHas("websocket: failed to create gzip reader: gzip: invalid header"));
  EXPECT_TRUE(LogHas("websocket: setting config version to 6"));
  EXPECT_TRUE(LogHas("websocket: ignoring message without type"));
  EXPECT_TRUE(LogHas(fmt::format("websocket: dropping message of {} bytes", kMaxMessageBytes + 10)));
  // The count includes past connections, so 1 rules out that a bad frame dropped the channel and a
  // reconnect hid it.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(client.IsConnected());
}

TEST_F(ChannelTest, HandlersRunOneAtATimeInArrivalOrder) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL());
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::mutex mu;
  std::vector<int> order;
  client.RegisterHandler("test/slow", [&](const WSMessage& m) {
    // A previous value other than 0 means another call is still inside. The sleep keeps each call
    // there long enough for an overlap to show.
    if (running.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(mu);
      order.push_back(m.Data["i"].get<int>());
    }
    --running;
  });
  // The missing key makes at() throw. The channel has to catch that, log it and go on with the
  // queue.
  client.RegisterHandler("test/throws", [](const WSMessage& m) { (void)m.Data.at("missing").get<int>(); });
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(server.WaitForOpenConnections(1, 5s));
  // Sent ahead of the others, so the six messages also prove that handling continues after a
  // handler has thrown.
  ASSERT_TRUE(server.Send(WSMessage{"test/throws", Json::object(), 0}));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(server.Send(WSMessage{"test/slow", Json{{"i", i}}, 0}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(LogHas("websocket: handler for test/throws failed: "));
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ChannelTest, PingsCarryThePingDataAndTheCurrentConfigVersion) {
  auto& server = StartServer();
  // The provider supplies the base fields; the channel adds the timestamp and the user token to
  // the same object.
  auto provider = [] { return Json::parse(R"({"fingerprint":{"hostname":"lab-1"},"postures":{"firewall":true}})"); };
  Client& client = MakeClient(server.URL(), 100ms, {WithPingDataProvider(provider)});
  client.SetUserToken("user-tok");
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  client.StartPingMonitor();
  client.StartPingMonitor();  // already running: no second ping task

  // No time has been advanced yet, so the first ping is due as soon as the monitor starts and not
  // one interval later.
  auto first = server.WaitForMessage("client/ping", 5s);
  ASSERT_TRUE(first);
  const Json& data = first->message.Data;
  EXPECT_EQ(data["fingerprint"]["hostname"], "lab-1");
  EXPECT_EQ(data["postures"]["firewall"], true);
  EXPECT_EQ(data["userToken"], "user-tok");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(time_.WallNow().time_since_epoch()).count();
  // The timestamp is in seconds of the fake wall clock, compared with a tolerance of two.
  EXPECT_NEAR(data["timestamp"].get<int64_t>(), now, 2);
  // Checked on the raw text, because a version of 0 has to be left out altogether and the parsed
  // message could not tell a missing field from a zero.
  EXPECT_EQ(first->raw.find("configVersion"), std::string::npos);
  EXPECT_TRUE(LogHas("websocket: Sending ping: {Type:client/ping Data:map[fingerprint:map[hostname:lab-1] "
                     "postures:map[firewall:true] timestamp:"));
  EXPECT_TRUE(LogHas("userToken:***REDACTED***] ConfigVersion:0}"));
  EXPECT_FALSE(LogHas("user-tok"));

  // The first ping after the newest message, one tick at a time: a tick that finds a handler
  // running skips its ping, and the next tick comes only once this one's ping had its time.
  auto nextPing = [&] {
    // Looks past everything received so far, so an older ping with the previous version can't be
    // taken for the new one.
    uint64_t after = server.Messages().back().seq;
    std::optional<fakecontrol::ReceivedMessage> ping;
    for (int tick = 0; tick < 10 && !ping; ++tick) {
      time_.Advance(100ms);
      ping = server.WaitForMessage("client/ping", 1s, after);
    }
    return ping;
  };
  // Without this the first advance could happen before the ticker exists and be wasted.
  ASSERT_TRUE(time_.WaitForPending(1, 5s));  // the ping task's ticker
  ASSERT_TRUE(server.Send(WSMessage{"test/a", Json::object(), 9}));
  ASSERT_TRUE(eventually([&] { return client.ConfigVersion() == 9; }));
  auto versioned = nextPing();
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->message.ConfigVersion, 9);

  ASSERT_TRUE(server.Send(WSMessage{"test/a", Json::object(), 0}));
  ASSERT_TRUE(eventually([&] { return client.ConfigVersion() == 0; }));
  auto reset = nextPing();
  ASSERT_TRUE(reset);
  // After going back to 0 the field must vanish again instead of repeating the 9.
  EXPECT_EQ(reset->raw.find("configVersion"), std::string::npos) << reset->raw;

  // One ping task: about one ping per 100 ms.
  auto before = server.Messages("client/ping").size();
  // Five ticks should bring about five pings. The limit of seven leaves room for a late one, while
  // a second ping task would double them to about ten.
  for (int tick = 0; tick < 5; ++tick) ASSERT_TRUE(nextPing());
  EXPECT_LE(server.Messages("client/ping").size() - before, 7u);
}

TEST_F(ChannelTest, IntervalSenderCountsNothingWhileDisconnectedAndStopsAfterItsLastAttempt) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL());
  IntervalSender sender = client.SendMessageInterval("test/interval", Json{{"siteId", 4}}, 20ms, 10);
  // Seven intervals pass while there is no connection. If they counted, three of the ten attempts
  // would be left and the server would not get all ten messages.
  for (int tick = 0; tick < 7; ++tick) {  // no connection yet: ticks pass uncounted
    ASSERT_TRUE(time_.WaitForPending(1, 5s));
    time_.Advance(20ms);
  }
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  ASSERT_TRUE(AdvanceUntil(
      [&] { return LogHas("websocket: SendMessageInterval timed out after 10 attempts for message type: test/interval"); },
      20ms));
  // The timeout is logged by the client, so the last message may still be on its way when the text
  // appears. Flushing first makes the count exact.
  FlushSenders(client);
  EXPECT_EQ(server.Messages("test/interval").size(), 10u);
  // Five more intervals, in which a sender that had not really ended would send again.
  time_.Advance(100ms);
  FlushSenders(client);
  EXPECT_EQ(server.Messages("test/interval").size(), 10u);
  EXPECT_EQ(server.Messages("test/interval")[0].message.Data["siteId"], 4);
  sender.update(Json{{"late", true}});  // the sender has ended: returns at once
  // Stopping has to be harmless on a sender that ended by itself, and when repeated.
  sender.stop();
  sender.stop();
}

TEST_F(ChannelTest, IntervalSenderMergesUpdatesAndStopsWhenTold) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  // An attempt limit of -1 lets the sender run until it is stopped.
  IntervalSender sender = client.SendMessageInterval("test/register", Json{{"a", 1}, {"b", 1}}, 20ms, -1);
  ASSERT_TRUE(server.WaitForMessage("test/register", 5s));
  // A send already under way may still carry the old data; the next ones carry the update.
  auto sentAfterUpdate = [&](const Json& want) {
    return AdvanceUntil(
        [&] {
          // Compares the newest message as a whole, so a key that is missing or left over fails as
          // surely as a wrong value.
          auto sent = server.Messages("test/register");
          return !sent.empty() && sent.back().message.Data == want;
        },
        20ms);
  };
  // Objects are merged key by key: b is overwritten, c is added and a stays as it was.
  sender.update(Json{{"b", 2}, {"c", 3}});
  EXPECT_TRUE(sentAfterUpdate(Json{{"a", 1}, {"b", 2}, {"c", 3}}));
  // A value that is not an object can't be merged, so it replaces the data entirely.
  sender.update(Json("replaced"));
  EXPECT_TRUE(sentAfterUpdate(Json("replaced")));

  sender.stop();
  sender.stop();
  FlushSenders(client);  // a send under way when stopped has arrived
  auto count = server.Messages("test/register").size();
  // Five intervals. The count was taken after a flush, so any increase could only come from a
  // sender still running.
  time_.Advance(100ms);
  FlushSenders(client);
  EXPECT_EQ(server.Messages("test/register").size(), count);
}

TEST_F(ChannelTest, ManySendersShareOneTaskAndReportTheirEnd) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  // Taken once connected, so the threads the connection itself needs are part of the baseline.
  int before = testing::ThreadCount();
  constexpr int kSenders = 200;
  std::atomic<int> ended{0};
  std::vector<IntervalSender> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(client.SendMessageInterval("test/many", Json{{"n", i}}, 20ms, 3, [&] { ++ended; }));
  }
  int most = before;
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        // Sampled at each poll, since the threads may be gone again when the last sender ends.
        most = std::max(most, testing::ThreadCount());
        return ended == kSenders;
      },
      20ms));
  // The sender task and the timer thread at most, however many senders there are.
  EXPECT_LE(most, before + 2);
  FlushSenders(client);
  // 200 senders with 3 attempts each make 600 messages: none is lost or doubled by sharing the
  // task.
  EXPECT_EQ(server.Messages("test/many").size(), 3u * kSenders);

  // A stopped sender reports its end once, whatever else is called on it.
  IntervalSender stopped = client.SendMessageInterval("test/stopped", Json::object(), 1h, -1, [&] { ++ended; });
  // The interval is an hour and no time is advanced, so this is the immediate first message. The
  // sender now waits for its next tick when it is stopped.
  ASSERT_TRUE(server.WaitForMessage("test/stopped", 5s));
  stopped.stop();
  stopped.stop();
  // Waits for the report, which may come from another thread after stop() has returned.
  EXPECT_TRUE(eventually([&] { return ended == kSenders + 1; }));
  time_.Advance(2h);  // past the tick it would have had
  FlushSenders(client);
  // Still 201: neither the second stop nor the passed tick reported the end again.
  EXPECT_EQ(ended, kSenders + 1);
}

TEST_F(ChannelTest, DisconnectRestsUntilConnectResumesWithTheCachedToken) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL(), 50ms);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  client.StartPingMonitor();
  ASSERT_TRUE(server.WaitForMessage("client/ping", 5s));

  ASSERT_TRUE(client.Disconnect());
  EXPECT_FALSE(client.IsConnected());
  // Waits for the server to see the connection go, so the counts taken next are settled.
  ASSERT_TRUE(server.WaitForOpenConnections(0, 5s));
  // Sending while disconnected fails at once; nothing is kept for the next connection.
  EXPECT_EQ(client.SendMessage("test/x", Json::object()).error().message(), "not connected");
  auto pings = server.Messages("client/ping").size();
  // Six ping intervals, enough for a forgotten ping task to show itself.
  time_.Advance(300ms);
  EXPECT_EQ(server.Connections(), 1);  // no reconnect
  EXPECT_EQ(server.Messages("client/ping").size(), pings);  // pings stopped

  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 2; }));
  // Resuming needs no second token request, so disconnecting must leave the cached token alone.
  EXPECT_EQ(server.TokenRequests().size(), 1u);
  ASSERT_TRUE(client.SendMessage("test/x", Json{{"k", "v"}}));
  auto sent = server.WaitForMessage("test/x", 5s);
  ASSERT_TRUE(sent);
  // The exact text also shows that the version field is absent while no version has been set.
  EXPECT_EQ(sent->raw, R"({"type":"test/x","data":{"k":"v"}})");
}

TEST_F(ChannelTest, CloseIsFinalAndPrompt) {
  auto& server = StartServer();
  Client& client = MakeClient(server.URL());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  // An endless sender is active during the close, so shutting down has to cope with a task that
  // would not finish by itself.
  IntervalSender sender = client.SendMessageInterval("test/y", Json::object(), 20ms, -1);
  ASSERT_TRUE(client.Close());
  // A second close must succeed and do nothing.
  ASSERT_TRUE(client.Close());
  ASSERT_TRUE(server.WaitForOpenConnections(0, 5s));
  ASSERT_TRUE(WaitForLog("websocket: connection closed during shutdown"));
  time_.Advance(200ms);
  EXPECT_EQ(server.Connections(), 1);
  // Unlike after Disconnect, connecting again doesn't resume. It still returns success, so callers
  // can't tell from the result.
  EXPECT_EQ(client.Connect().has_value(), true);  // does nothing after Close
  time_.Advance(Client::kReconnectInterval);
  EXPECT_FALSE(server.WaitForConnections(2, 100ms));  // nor does a dial start later
  EXPECT_EQ(server.Connections(), 1);

  // A client still retrying against a dead endpoint also closes at once.
  server.SetTokenReply(std::make_pair(503, "down"));
  // This destroys the closed client, so the earlier reference `client` must not be used from here
  // on.
  Client& retrying = MakeClient(server.URL());
  ASSERT_TRUE(retrying.Connect());
  // Once this text is logged, the loop has failed its first try and is about to wait, or already
  // waiting.
  ASSERT_TRUE(WaitForLog("Retrying in 3s..."));
  auto start = MonoClock::now();
  // The fake time stands still, so the retry wait can't run out: the destructor has to cancel it.
  // That is why real time is measured here.
  client_.reset();
  EXPECT_LT(MonoClock::now() - start, 1s);
}

TEST_F(ChannelTest, ScenarioAndAdminRoutesScriptTheServer) {
  auto& server = StartServer();
  // Calls the route handler directly, without an HTTP connection, and gets back the status and the
  // body.
  auto admin = [&](std::string_view method, std::string_view target, std::string_view body = {}) {
    return fakecontrol::HandleAdminRequest(server, method, target, body);
  };
  // Scripts the answers: "connect" answers the register message, "pingExitNodes" the ping request,
  // and "replies" maps other types to a list of messages. With echoChainId, the chainId of the
  // request is copied into the data of the answer.
  auto [status, body] = admin("POST", "/scenario", R"({
      "connect": {"sites": [], "tunnelIP": "100.90.0.2/24", "utilitySubnet": "100.96.0.0/24"},
      "pingExitNodes": [{"exitNodeId": 1, "exitNodeName": "n", "endpoint": "e:1", "weight": 1, "wasPreviouslyConnected": false}],
      "replies": {"test/ask": [{"type": "test/a", "data": {"answer": 1}, "echoChainId": true}]}})");
  ASSERT_EQ(status, 200) << body;

  Client& client = MakeClient(server.URL());
  Json exitNodes;
  // The fixture doesn't record this type. The value stays null until the message comes, which is
  // what is_object() waits for below.
  client.RegisterHandler("client/ping/exitNodes", [&](const WSMessage& m) {
    std::lock_guard lock(events_.mu);
    exitNodes = m.Data;
  });
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(eventually([&] { return events_.Connects() == 1; }));
  ASSERT_TRUE(client.SendMessage("client/wg/register", Json{{"publicKey", "k"}, {"chainId", "r1"}}));
  ASSERT_TRUE(client.SendMessage("client/ping/request", Json{{"chainId", "p1"}}));
  ASSERT_TRUE(client.SendMessage("test/ask", Json{{"chainId", "q1"}}));
  // Two of the three answers are recorded here. The exit nodes go to the handler above and are
  // awaited separately.
  ASSERT_TRUE(eventually([&] { return events_.Messages().size() == 2; }));
  auto got = events_.Messages();
  EXPECT_EQ(got[0].Type, "client/wg/connect");
  EXPECT_EQ(got[0].Data["tunnelIP"], "100.90.0.2/24");
  EXPECT_EQ(got[1].Data, (Json{{"answer", 1}, {"chainId", "q1"}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(events_.mu);
    return exitNodes.is_object();
  }));
  EXPECT_EQ(exitNodes["chainId"], "p1");

  // The message arrived long before this request, so the wait must also look at what is already
  // stored and not just at what comes next.
  std::tie(status, body) = admin("GET", "/wait?type=test/ask&timeout=1s");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"("chainId":"q1")"), std::string::npos) << body;
  // No such message is ever sent, so the 10 ms run out and the route answers 408.
  std::tie(status, body) = admin("GET", "/wait?type=never&timeout=10ms");
  EXPECT_EQ(status, 408);
  std::tie(status, body) = admin("POST", "/send", R"({"type":"test/b","data":{"via":"admin"},"gzip":true})");
  EXPECT_EQ(status, 200) << body;
  ASSERT_TRUE(eventually([&] { return events_.Messages().size() == 3; }));
  EXPECT_EQ(events_.Messages()[2].Data["via"], "admin");
  // Even a normal closure, code 1000, makes the client come back: the server ends up with two
  // connections made and one open.
  std::tie(status, body) = admin("POST", "/close", R"({"code":1000})");
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(eventually([&] { return server.Connections() == 2 && server.OpenConnections() == 1; }));
  std::tie(status, body) = admin("POST", "/nope");
  EXPECT_EQ(status, 404);
  // A body that can't be parsed has to be answered with 400 and not end the server.
  std::tie(status, body) = admin("POST", "/send", "[broken");
  EXPECT_EQ(status, 400);
}

// Calls getToken directly, without a channel, so each answer is judged by itself with no retry
// around it. A status of 200 is not enough: the body must parse, report success and hold a token
// that is not empty.
TEST(TokenExchange, UnsuccessfulAnswersAreErrors) {
  FakeControlServer server;
  ASSERT_TRUE(server.Start());
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, R"({"data":{"token":""},"success":true,"message":""})", "received empty token from server"},
      {200, R"({"data":{"token":"t"},"success":false,"message":"client not found"})", "failed to get token: client not found"},
      {200, R"({"data":{"token":5},"success":true})", "failed to decode token response: json: cannot unmarshal number into Go struct field TokenData.data.token of type string"},
      {200, "<html>", "failed to decode token response: "},
      {401, "expired", "authentication error (status 401): expired"},
      {502, "bad gateway", "failed to get token with status code: 502, body: bad gateway"},
  };
  for (const auto& c : cases) {
    // One reply is queued per call, so each case gets its own answer. Should a call stop using up
    // its reply, the later cases would be checked against the wrong one.
    server.QueueTokenReply(c.status, c.body);
    TokenRequest request;
    request.baseURL = server.URL();
    request.clientID = "id";
    request.secret = "s";
    auto got = getToken(request);
    ASSERT_FALSE(got) << c.body;
    // Compares the beginning only, because some of the messages go on with the parser's own words.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
  TokenRequest unreachable;
  // Nothing is expected to listen on this port, so the connection itself fails. The reason differs
  // between systems, so the check ends at the URL.
  unreachable.baseURL = "http://127.0.0.1:1";
  auto err = getToken(unreachable);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with(
      R"(failed to request new token: Post "http://127.0.0.1:1/api/auth/client/get-token": )"))
      << err.error().message();
}

// The secret is posted again only to the server it was meant for: redirects are followed
// from https to https on the same host and port, and refused everywhere else before anything
// is sent there.
TEST(TokenExchange, RedirectsOnlyToTheSameHttpsServer) {
  // The servers use self-signed certificates. Without this the TLS handshake would fail first and
  // the redirect rules would not be reached.
  ScopedEnv skip("SKIP_TLS_VERIFY", "true");
  ServerOptions tls;
  tls.tls = true;
  FakeControlServer origin(tls), other(tls), plain;
  ASSERT_TRUE(origin.Start());
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(plain.Start());
  const std::string path = "/api/auth/client/get-token";
  auto tokenFrom = [&](const FakeControlServer& server) {
    TokenRequest request;
    request.baseURL = server.URL();
    request.clientID = "id";
    request.secret = "s3cret";
    return getToken(request);
  };

  // Followed: the same server under another path; 307 keeps the method and the body.
  origin.QueueTokenRedirect(307, origin.URL() + path + "?moved=1");
  auto got = tokenFrom(origin);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = origin.TokenRequests();
  // The first request and the redirected one, both at the same server.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, path + "?moved=1");
  // The body, secret included, has to be posted again in full, or the new path would get an empty
  // request.
  EXPECT_NE(requests[1].body.find("s3cret"), std::string::npos);

  // Each row names the server that answers with the redirect and the place it points to. The last
  // row stays on the same server and is refused all the same, since neither end uses https.
  struct Case {
    std::string name;
    FakeControlServer* from;
    int status;
    std::string location;
  } cases[] = {
      {"other port", &origin, 307, other.URL() + path},
      {"other host name", &origin, 308, "https://localhost:" + std::to_string(other.Port()) + path},
      {"to plain http", &origin, 302, "http://127.0.0.1:" + std::to_string(plain.Port()) + path},
      {"from plain http", &plain, 307, plain.URL() + path + "?again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers keep their requests from earlier cases, so the count is compared with the one
    // before the call.
    std::size_t before = c.from->TokenRequests().size();
    c.from->QueueTokenRedirect(c.status, c.location);
    auto refused = tokenFrom(*c.from);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("refusing redirect to"), std::string::npos) << refused.error().message();
    // Exactly one more: the request that was answered with the redirect. A second would mean the
    // redirect had been followed on the same server.
    EXPECT_EQ(c.from->TokenRequests().size(), before + 1);
  }
  EXPECT_TRUE(other.TokenRequests().empty());
  EXPECT_EQ(plain.TokenRequests().size(), 1u);  // its own one, never the https server's
}

}  // namespace
}  // namespace norvan::websocket
