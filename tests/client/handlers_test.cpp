// The server's messages as the client handles them: the guards that drop messages outside
// their state, hostile payloads, the bookkeeping of repeated requests ("chains"), updates
// and the full sync. The engine is a recording fake, the control channel a real channel to
// the fake control server over loopback, the peer manager the real one.
#include <gtest/gtest.h>

#include <thread>

#include "api/api.h"
#include "api/router.h"
#include "client/client_access.h"
#include "fake-control-server/server.h"
#include "fakes/recording_ipc_device.h"
#include "logger/logger.h"

namespace norvan::client {
namespace {

using namespace std::chrono_literals;
using testing::ClientAccess;
using websocket::Json;

// Keys of sites; any 32 bytes in Base64 will do.
const std::string kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

Json site(int id, const std::string& key, std::vector<std::string> subnets) {
  Json s = {{"siteId", id}, {"name", "site-" + std::to_string(id)}, {"serverIP", "100.90.128." + std::to_string(id)},
            {"remoteSubnets", subnets}};
  // Without a key the site gets no endpoint either; this is the form of a site that is only
  // connected on demand.
  if (!key.empty()) {
    s["publicKey"] = key;
    s["endpoint"] = "192.0.2." + std::to_string(id) + ":51820";
  }
  return s;
}

// Each test gets a fresh server, client and open channel, but the client does not know the channel
// until connected() hands it over. Tests then call handlers directly and look for the effect in
// four places: the log, the peer table, the calls recorded by the engine and the messages that
// reached the server.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logger::StringWriter>();
    // The output is taken over before the client exists, so its lines from Init on are captured
    // too.
    logger::SetOutput(log_);
    ASSERT_TRUE(server_.Start());

    ClientConfig config;
    // Many results are visible only as log lines, so the lowest of them must not be filtered out.
    config.LogLevel = "DEBUG";
    config.SkipPermissionCheck = true;
    config.Version = "1.5.0";
    config.Agent = "Norvan Client";
    auto client = Client::Init(Context::Background(), config, ClientComponents{});
    ASSERT_TRUE(client);
    client_ = std::move(*client);

    channel_ = std::make_shared<websocket::Client>("id", "secret", "", server_.URL(), 30s);
    ASSERT_TRUE(channel_->Connect());
    // Connect can return on this side before the server has counted the connection, so the setup
    // waits for the server's view.
    ASSERT_TRUE(server_.WaitForOpenConnections(1, 5s));
  }

  void TearDown() override {
    // The state goes back to stopped first. Then the client, the channel and the server are taken
    // down in the reverse order of their creation, so that neither of the first two outlives the
    // server it talks to. The log output is restored last and so catches what they write on the
    // way down.
    ClientAccess::SetState(*client_, false, false);
    client_.reset();
    channel_.reset();
    server_.Stop();
    logger::SetOutput(logger::StdoutWriter());
  }

  // A session as after a handled connect: running, registered, channel and peer manager.
  void connected() {
    peers::PeerManagerConfig config;
    config.device = engine_;
    config.localIP = "100.90.128.10";
    // The peer manager gets a plain pointer to this object, and emplace destroys the one from an
    // earlier call. Before connected() runs a second time, the earlier peer manager must therefore
    // be gone.
    siteStatus_.emplace(client_->API());
    config.siteStatus = &*siteStatus_;
    ClientAccess::SetPeerManager(*client_, peers::NewPeerManager(std::move(config)));
    ClientAccess::SetChannel(*client_, channel_);
    // The flags come last, so a session that counts as registered already has its peer manager and
    // channel.
    ClientAccess::SetState(*client_, true, true);
  }

  // The handler runs on the test's thread, so its log lines and table changes can be checked right
  // after the call. Messages it sends cross a real connection and have to be awaited with sent().
  void handle(const std::string& type, Json data) { ClientAccess::Handle(*client_, type, std::move(data)); }
  // Searches everything since the last Clear(), so a line from an earlier step of the same test
  // matches as well.
  bool logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }
  std::shared_ptr<peers::PeerManager> pm() { return ClientAccess::PeerManager(*client_); }

  // The last message of `type` the client sent, waiting for it.
  Json sent(const std::string& type, uint64_t after = 0) {
    // Only messages with a sequence number above `after` count. After three seconds without one
    // the result is a null Json, which callers can tell from a message.
    auto m = server_.WaitForMessage(type, 3s, after);
    return m ? Json(m->message.Data) : Json();
  }
  // Take this before the action whose message is awaited; otherwise sent() can return an older
  // message of the same type. It is 0 when nothing has arrived yet.
  uint64_t lastSeq() const {
    auto all = server_.Messages();
    return all.empty() ? 0 : all.back().seq;
  }

  std::shared_ptr<logger::StringWriter> log_;
  fakecontrol::FakeControlServer server_;
  // The peer manager's status reports, into the client's API (set up by connected()).
  std::optional<ApiSiteStatus> siteStatus_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<websocket::Client> channel_;
  // Shared with the peer manager, so the test can read the recorded calls and inject failures
  // while the manager uses it.
  std::shared_ptr<fakes::RecordingIpcDevice> engine_ = std::make_shared<fakes::RecordingIpcDevice>();
};

TEST_F(HandlersTest, GuardsDropMessagesOutsideTheirState) {
  // Each state adds to the one before: Running sets only the running flag, Registered also the
  // registered flag but has no peer manager, and Connected has the peer manager and the channel as
  // well.
  enum State { Stopped, Running, Registered, Connected };
  struct Case {
    State state;
    std::string type;
    Json data;
    std::string expected;
  };
  // The cases also fix the order of the guards. Adding a peer checks for a stopped tunnel, then
  // for a missing registration, then for a missing peer manager. The relay message has no check
  // for a stopped tunnel: it reports the missing peer manager even then.
  const std::vector<Case> cases = {
      {Stopped, "client/wg/peer/add", site(1, kKey1, {}), "Tunnel stopped, ignoring add-peer message"},
      {Running, "client/wg/peer/add", site(1, kKey1, {}), "Not connected, ignoring add-peer message"},
      {Registered, "client/wg/peer/add", site(1, kKey1, {}),
       "Ignoring add-peer message: peerManager is nil (shutdown in progress)"},
      {Stopped, "client/wg/peer/remove", {{"siteId", 1}}, "Tunnel stopped, ignoring remove-peer message"},
      {Running, "client/wg/peer/update", {{"siteId", 1}}, "Not connected, ignoring update-peer message"},
      {Stopped, "client/wg/peer/relay", {{"siteId", 1}},
       "Ignoring relay message: peerManager is nil (shutdown in progress)"},
      {Registered, "client/wg/peer/unlocal", {{"siteId", 1}},
       "Ignoring unlocal ack message: peerManager is nil (shutdown in progress)"},
      {Stopped, "client/wg/peer/data/add", {{"siteId", 1}},
       "Tunnel stopped, ignoring add-remote-subnets-aliases message"},
      // Decoding comes before the peer manager guard for the data messages.
      {Running, "client/wg/peer/data/remove", {{"siteId", "1"}}, "Error unmarshaling remove-remote-subnets data: "},
      {Running, "client/wg/peer/data/update", {{"siteId", 1}},
       "Ignoring update-remote-subnets-aliases message: peerManager is nil (shutdown in progress)"},
      {Stopped, "client/wg/peer/holepunch/site/add", {{"siteId", 1}},
       "Tunnel stopped, ignoring peer-handshake message"},
      {Running, "client/sync", {{"sites", Json::array()}}, "Not connected, ignoring sync request"},
      {Registered, "client/sync", {{"sites", Json::array()}}, "Peer manager not initialized, ignoring sync request"},
      {Stopped, "client/wg/connect", {{"tunnelIP", "100.90.128.10/24"}}, "Tunnel stopped, ignoring connect message"},
      {Connected, "client/wg/connect", {{"tunnelIP", "100.90.128.10/24"}},
       "Already connected. Ignoring new connection request."},
      {Stopped, "client/terminate", {{"code", "X"}}, "Tunnel stopped, ignoring terminate message"},
      {Stopped, "client/error", {{"code", "X"}}, "隧道已停止，忽略错误消息"},
      {Stopped, "client/wg/exitnode/connect", {{"connect", true}}, "Tunnel stopped, ignoring exit node connect message"},
      {Running, "client/wg/exitnode/connect", {{"connect", true}},
       "Not yet registered, ignoring exit node connect message"},
      {Stopped, "client/wg/exitnode/disconnect", Json::object(),
       "Tunnel stopped, ignoring exit node disconnect message"},
      {Stopped, "client/wg/exitnode/data/update", {{"newAliases", {"a.test"}}},
       "Tunnel stopped, ignoring exit node update data message"},
      {Running, "client/wg/exitnode/data/update", {{"newAliases", {"a.test"}}},
       "Ignoring exit node update data message: no exit node connected"},
  };
  for (const auto& c : cases) {
    log_->Clear();
    // The Connected case leaves a peer manager behind, which would let later cases pass the guard
    // they are meant to stop at. Clearing it here also meets the condition for calling connected()
    // again.
    ClientAccess::SetPeerManager(*client_, nullptr);
    if (c.state == Connected) connected();
    // Set after connected(), which raises both flags itself. For the other states this is the only
    // place that sets them.
    ClientAccess::SetState(*client_, c.state != Stopped, c.state == Registered || c.state == Connected);
    handle(c.type, c.data);
    EXPECT_TRUE(logged(c.expected)) << c.type << " in state " << c.state << " logged:\n" << log_->Text();
  }
  // A dropped message must have no effect beyond its log line: no call to the engine and nothing
  // sent. The channel stays in the session after the Connected case, so the later cases could have
  // sent something.
  EXPECT_TRUE(engine_->Sets().empty());
  EXPECT_TRUE(server_.Messages().empty());
}

TEST_F(HandlersTest, HostilePayloadsAreLoggedAndDropped) {
  connected();
  // This site is the baseline: it must come through all the messages below unchanged.
  handle("client/wg/peer/add", site(1, kKey1, {"10.1.0.0/16"}));
  ASSERT_TRUE(pm()->GetPeer(1));
  // The messages go wrong at different depths: some do not decode (wrong types, a number far out
  // of range), some decode but name a site that is not there, and some are well formed but
  // incomplete, such as an exit node without its key. All go to the same client one after the
  // other, so damage done by one can show in the next.
  const std::vector<std::pair<std::string, Json>> messages = {
      {"client/wg/peer/add", {{"siteId", "one"}}},
      {"client/wg/peer/add", Json::array({1, 2})},
      {"client/wg/peer/add", {{"siteId", 2}, {"remoteSubnets", "10.0.0.0/8"}}},
      {"client/wg/peer/add", {{"siteId", 1e30}}},
      {"client/wg/peer/add", {{"siteId", 3}, {"publicKey", "not base64!"}, {"endpoint", "192.0.2.3:1"}}},
      {"client/wg/peer/remove", {{"siteId", 99}}},
      {"client/wg/peer/remove", {{"siteId", "x"}}},
      {"client/wg/peer/remove", nullptr},  // decodes as site 0, like an empty object
      {"client/wg/peer/update", {{"siteId", 99}, {"endpoint", "x"}}},
      {"client/wg/peer/update", {{"siteId", 1}, {"aliases", {{{"alias", 5}}}}}},
      {"client/wg/peer/relay", {{"siteId", 1}, {"relayPort", 70000}}},
      {"client/wg/peer/unrelay", {{"siteId", 1}, {"endpoint", Json::object()}}},
      {"client/wg/peer/data/add", {{"siteId", 99}, {"remoteSubnets", {"10.9.0.0/16"}}}},
      {"client/wg/peer/data/remove", {{"siteId", 1}, {"remoteSubnets", {"not-a-cidr"}}, {"aliases", {{{"alias", "a"}}}}}},
      {"client/wg/peer/data/update", {{"siteId", 1}, {"newRemoteSubnets", {1, 2}}}},
      {"client/wg/peer/holepunch/site/add", {{"siteId", 1}, {"exitNode", "none"}}},
      {"client/wg/peer/chain/cancel", {{"chainId", 7}}},
      {"client/sync", {{"sites", {{{"siteId", -1}, {"publicKey", 3}}}}}},
      {"client/sync", "everything"},
      {"client/ping/exitNodes", {{"exitNodes", {{{"exitNodeId", "x"}}}}}},
      {"client/error", {{"code", 1}}},
      {"client/wg/exitnode/connect", {{"connect", "yes"}}},
      {"client/wg/exitnode/connect", {{"connect", true}, {"endpoint", "203.0.113.1"}}},
      {"client/wg/exitnode/data/update", {{"newAliases", "a.test"}}},
      {"client/sync",
       {{"sites", {site(1, kKey1, {"10.1.0.0/16"})}}, {"exitNode", {{"connect", true}, {"serverIP", "x"}}}}},
  };
  // The handlers are called directly, so an exception leaving one would end the test here.
  for (const auto& [type, data] : messages) handle(type, data);

  // Several messages may share one of these texts; the list checks that each kind of failure was
  // reported, not how often or in which order.
  for (const char* text : {"Error unmarshaling add data: ", "Failed to remove peer: peer with site ID 99 not found",
                           "Failed to remove peer: peer with site ID 0 not found",
                           "Error unmarshaling remove data: ", "Peer with site ID 99 not found",
                           "Error unmarshaling update data: ", "Error unmarshaling relay data: ",
                           "Error unmarshaling update-remote-subnets data: ", "Error unmarshaling handshake data: ",
                           "Error unmarshaling cancel-chain data: ", "Error unmarshaling sync data: ",
                           "Error unmarshaling exit node data: ", "反序列化客户端错误数据失败: ",
                           "Error unmarshaling exit node connect data: ",
                           "Failed to connect to exit node: incomplete exit node configuration",
                           "Error unmarshaling exit node update data: ",
                           "Sync: Failed to connect to exit node: incomplete exit node configuration"}) {
    EXPECT_TRUE(logged(text)) << text;
  }
  // The known site is intact and the client still works.
  auto one = pm()->GetPeer(1);
  ASSERT_TRUE(one);
  // The last sync above lists site 1 with these same subnets, so it keeps the site although its
  // exit node part fails.
  EXPECT_EQ(std::vector<std::string>{"10.1.0.0/16"}, one->RemoteSubnets.value_or(std::vector<std::string>{}));
  handle("client/wg/peer/add", site(2, kKey2, {"10.2.0.0/16"}));
  EXPECT_TRUE(pm()->GetPeer(2));
}

TEST_F(HandlersTest, APeerTheEngineRejectsStaysOutOfTheTable) {
  connected();
  // The failure lasts until it is cleared with nullopt below, so each engine call of the first
  // attempt is refused.
  engine_->FailWith(Error("errno=-22"));
  handle("client/wg/peer/add", site(1, kKey1, {"10.1.0.0/16"}));
  EXPECT_TRUE(logged("Failed to add peer: "));
  // The table must not hold a site the engine does not know. The second attempt with the same
  // message then succeeds as a first add instead of meeting a leftover entry.
  EXPECT_FALSE(pm()->GetPeer(1));
  engine_->FailWith(std::nullopt);
  handle("client/wg/peer/add", site(1, kKey1, {"10.1.0.0/16"}));
  EXPECT_TRUE(logged("Successfully added peer for site 1"));
}

TEST_F(HandlersTest, ChainsOfOnDemandRequestsEndWithTheirAnswers) {
  connected();
  // A JIT request of the API repeats client/wg/server/peer/init until answered.
  api::Router router(client_->API());
  auto reply = router.Handle({"POST", "/jit-connect", R"({"site":"5"})", Context::Background()});
  // 202 says only that the request was taken on; the site is not connected at this point.
  ASSERT_EQ(202, reply.status);
  Json init = sent("client/wg/server/peer/init");
  // The API passes the site on as the text it was given, "5", while a request from DNS below sends
  // the number 7.
  EXPECT_EQ("5", init["siteId"]);
  EXPECT_EQ("", init["resourceId"]);
  std::string chain = init["chainId"];
  // The chain id in the message is also the key of the running sender, which is how an answer
  // finds the request to stop.
  EXPECT_EQ(std::vector<std::string>{chain}, ClientAccess::ChainState(*client_).peerInits);

  handle("client/wg/peer/chain/cancel", {{"chainId", chain}});
  EXPECT_TRUE(logged("Cancelled chain " + chain));
  EXPECT_TRUE(ClientAccess::ChainState(*client_).peerInits.empty());
  // An id without a running sender is normal when an answer comes late, so it is only logged. The
  // same holds for a message without an id.
  handle("client/wg/peer/chain/cancel", {{"chainId", "0123456789abcdef"}});
  EXPECT_TRUE(logged("Cancel-chain: no active sender found for chain 0123456789abcdef"));
  handle("client/wg/peer/chain/cancel", Json::object());
  EXPECT_TRUE(logged("Received cancel-chain message with no chainId"));

  // A DNS answer asks for its site once, however often it comes.
  uint64_t seq = lastSeq();
  ClientAccess::RequestSiteForDNS(*client_, 7);
  // Site 7 is already pending from the first call, so this one starts no second chain.
  ClientAccess::RequestSiteForDNS(*client_, 7);
  // Waits for a message after `seq`, since the init request for site 5 has the same type.
  init = sent("client/wg/server/peer/init", seq);
  EXPECT_EQ(7, init["siteId"]);
  chain = init["chainId"];
  auto chains = ClientAccess::ChainState(*client_);
  EXPECT_EQ(1u, chains.peerInits.size());
  // The pending entry links the site to its chain. It is what holds back repeated requests, and it
  // must go when the answer comes, or the site could not be asked for again.
  EXPECT_EQ(chain, chains.jitPending[7]);

  // The handshake answer ends the init request and starts the add request of the chain.
  seq = lastSeq();
  // The chain keeps its id while it moves on: it leaves the init senders and the pending sites and
  // appears among the add senders, so the server sees one id through the whole exchange.
  handle("client/wg/peer/holepunch/site/add",
         {{"siteId", 7}, {"chainId", chain}, {"exitNode", {{"endpoint", "203.0.113.1"}, {"publicKey", kKey3}}}});
  chains = ClientAccess::ChainState(*client_);
  EXPECT_TRUE(chains.peerInits.empty());
  EXPECT_TRUE(chains.jitPending.empty());
  EXPECT_EQ(std::vector<std::string>{chain}, chains.peerSends);
  Json add = sent("client/wg/server/peer/add", seq);
  EXPECT_EQ(7, add["siteId"]);
  EXPECT_EQ(chain, add["chainId"]);

  // The site itself arrives without a chain id: every pending add request stops.
  handle("client/wg/peer/add", site(7, kKey1, {"10.7.0.0/16"}));
  EXPECT_TRUE(ClientAccess::ChainState(*client_).peerSends.empty());
  EXPECT_TRUE(pm()->GetPeer(7));

  // A handshake for a site that is there changes nothing after the bookkeeping.
  handle("client/wg/peer/holepunch/site/add", {{"siteId", 7}, {"chainId", "feedfeedfeedfeed"}});
  EXPECT_TRUE(logged("Peer with site ID 7 already added"));
  // No add request was started for the new chain id either, because the site needs none.
  EXPECT_TRUE(ClientAccess::ChainState(*client_).peerSends.empty());
}

TEST_F(HandlersTest, UpdateMergesWithTheStoredSite) {
  connected();
  handle("client/wg/peer/add", site(1, kKey1, {"10.1.0.0/16", "10.2.0.0/16"}));
  // Only the endpoint is in the message; the key and subnets have to come from the stored site.
  handle("client/wg/peer/update", {{"siteId", 1}, {"endpoint", "192.0.2.99:51820"}});
  auto one = pm()->GetPeer(1);
  ASSERT_TRUE(one);
  EXPECT_EQ("192.0.2.99:51820", one->Endpoint);
  EXPECT_EQ(2u, one->RemoteSubnets->size());  // absent key: kept

  // An empty list is a value, unlike an absent key: it removes the site's subnets.
  handle("client/wg/peer/update", {{"siteId", 1}, {"remoteSubnets", Json::array()}});
  one = pm()->GetPeer(1);
  ASSERT_TRUE(one);
  // The fallback holds one entry on purpose, so a list that is absent fails the check and only one
  // that is present and empty passes.
  EXPECT_TRUE(one->RemoteSubnets.value_or(std::vector<std::string>{"x"}).empty());
  EXPECT_TRUE(logged("Successfully updated peer for site 1"));
}

TEST_F(HandlersTest, SyncReconcilesAndLeavesUnchangedSitesAlone) {
  connected();
  handle("client/wg/peer/add", site(1, kKey1, {"10.1.0.0/16"}));
  handle("client/wg/peer/add", site(2, kKey2, {"10.2.0.0/16"}));

  // The same sites again: no engine call, nothing but the summary (and the exit node line).
  std::size_t sets = engine_->Sets().size();
  log_->Clear();
  // The sites come in the opposite order from how they were added; they are matched by id, so the
  // order makes no difference.
  handle("client/sync", {{"sites", {site(2, kKey2, {"10.2.0.0/16"}), site(1, kKey1, {"10.1.0.0/16"})}},
                         {"exitNodes", Json::array()}});
  EXPECT_EQ(sets, engine_->Sets().size());
  EXPECT_TRUE(logged("Sync completed: processed 2 expected peers, had 2 current peers"));
  // Lines about a single change begin with "Sync: ". The summaries begin with "Sync completed: "
  // or "Sync exit nodes completed: " and do not match.
  EXPECT_FALSE(logged("Sync: ")) << log_->Text();

  // Site 1 changes, site 2 goes, site 3 is new (asked for), site 4 has no key yet (JIT).
  uint64_t seq = lastSeq();
  // Site 4 is listed twice to show that a repeated entry is handled as one.
  Json sync = {{"sites",
                {site(1, kKey1, {"10.1.0.0/16", "10.11.0.0/16"}), site(3, kKey3, {"10.3.0.0/16"}), site(4, "", {}),
                 site(4, "", {})}},
               {"exitNodes", Json::array()}};
  handle("client/sync", sync);
  EXPECT_TRUE(logged("Sync: Updating peer for site 1"));
  EXPECT_EQ(2u, pm()->GetPeer(1)->RemoteSubnets->size());
  EXPECT_FALSE(pm()->GetPeer(2));
  EXPECT_FALSE(pm()->GetPeer(3));  // the server adds it with client/wg/peer/add
  EXPECT_FALSE(pm()->GetPeer(4));
  EXPECT_TRUE(logged("Sync: Registering aliases for JIT-only site 4"));
  // The four entries are three distinct sites (1, 3 and 4). The current peers are counted before
  // the changes and are sites 1 and 2.
  EXPECT_TRUE(logged("Sync completed: processed 3 expected peers, had 2 current peers"));
  Json add = sent("client/wg/server/peer/add", seq);
  EXPECT_EQ(3, add["siteId"]);
  // The id is made from the site's number and not at random, so each sync that still misses site 3
  // arrives at the same chain.
  EXPECT_EQ("sync-3", add["chainId"]);

  // A second sync before the answer restarts the request of the same chain.
  seq = lastSeq();
  handle("client/sync", sync);
  EXPECT_FALSE(sent("client/wg/server/peer/add", seq).is_null());
  // Site 3 is still not in the table and is asked for again, but the new sender replaces the old
  // one under the same id instead of running beside it.
  EXPECT_EQ(std::vector<std::string>{"sync-3"}, ClientAccess::ChainState(*client_).peerSends);
}

TEST_F(HandlersTest, ExitNodeCandidatesAreReportedOnlyForTheCurrentRequest) {
  connected();
  Json candidates = {{{"exitNodeId", 1}, {"exitNodeName", "a"}, {"endpoint", "https://a.example"}, {"weight", 0.5}}};
  // No pending request of this chain: the answer is stale.
  handle("client/ping/exitNodes", {{"exitNodes", candidates}, {"chainId", "aaaaaaaaaaaaaaaa"}});
  // The expected id is empty because the client has no request for candidates running. A given id
  // that differs from it marks the answer as stale.
  EXPECT_TRUE(logged("Discarding duplicate/stale client/ping/exitNodes (chainId=aaaaaaaaaaaaaaaa, expected=)"));
  // Without a chain id it is taken: the registration repeats with the candidates' results.
  handle("client/ping/exitNodes", {{"exitNodes", candidates}});
  Json reg = sent("client/wg/register");
  // An ASSERT, because the results are indexed below. The candidate's host is under a reserved
  // name, so its entry is expected even if no probe of it succeeds.
  ASSERT_TRUE(reg.contains("pingResults")) << reg.dump();
  EXPECT_FALSE(reg.contains("backwardsCompatible"));
  EXPECT_EQ(1, reg["pingResults"][0]["exitNodeId"]);
  // The weight goes back to the server unchanged; 0.5 is exact in binary, so comparing for
  // equality is fine.
  EXPECT_EQ(0.5, reg["pingResults"][0]["weight"]);
  // With no candidates there is nothing to measure, and the handler stops at a log line.
  handle("client/ping/exitNodes", {{"exitNodes", Json::array()}});
  EXPECT_TRUE(logged("No exit nodes provided"));
}

// The hole punch rotation as the handlers leave it; records triggers.
class RecordingHolePunch final : public HolePunchManager {
 public:
  void SetToken(const std::string&) override {}
  void SetPublicDNS(const std::vector<std::string>&) override {}
  Status StartMultipleExitNodes(const std::vector<HolePunchExitNode>&) override { return {}; }
  void Stop() override {}
  bool AddExitNode(const HolePunchExitNode& node) override {
    // False for an endpoint that is already there, and the stored node stays as it was.
    return nodes.emplace(node.Endpoint, node).second;
  }
  bool RemoveExitNode(const std::string& endpoint) override { return nodes.erase(endpoint) > 0; }
  // Takes the site out of each node and drops the nodes left without a site. With one node for
  // site 1 and another for sites 1 and 2, removing site 1 returns 1 and leaves the second node
  // with site 2. The result counts dropped nodes, not changed ones.
  int RemoveExitNodesByPeer(int64_t siteId) override {
    int dropped = 0;
    for (auto it = nodes.begin(); it != nodes.end();) {
      std::erase(it->second.SiteIds, siteId);
      if (it->second.SiteIds.empty()) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // advances by itself only when the node stays.
        it = nodes.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    return dropped;
  }
  std::vector<HolePunchExitNode> GetExitNodes() override {
    std::vector<HolePunchExitNode> out;
    for (const auto& [endpoint, node] : nodes) out.push_back(node);
    return out;
  }
  Status TriggerHolePunch() override {
    ++triggers;
    return {};
  }
  void SetServerHolepunchInterval(Duration, Duration) override {}
  void ResetServerHolepunchInterval() override { ++resets; }

  std::map<std::string, HolePunchExitNode> nodes;
  int triggers = 0;
  int resets = 0;
};

TEST_F(HandlersTest, SyncKeepsTheHolePunchRotationInStepWithTheSites) {
  connected();
  auto hp = std::make_shared<RecordingHolePunch>();
  ClientAccess::SetHolePunchManager(*client_, hp);
  handle("client/wg/peer/add", site(1, kKey1, {"10.1.0.0/16"}));
  handle("client/wg/peer/add", site(2, kKey2, {"10.2.0.0/16"}));
  // Each added site triggers one hole punch, before any exit node is in the rotation.
  EXPECT_EQ(2, hp->triggers);

  // The first node serves site 1 only, the second both sites. The second also gives relay port 0,
  // which stands for the default port and must be replaced when the node is stored.
  Json nodes = {{{"endpoint", "198.51.100.1:21820"}, {"publicKey", kKey3}, {"siteIds", {1}}},
                {{"endpoint", "198.51.100.2:0"}, {"relayPort", 0}, {"publicKey", kKey3}, {"siteIds", {1, 2}}}};
  handle("client/sync", {{"sites", {site(1, kKey1, {"10.1.0.0/16"}), site(2, kKey2, {"10.2.0.0/16"})}},
                         {"exitNodes", nodes}});
  ASSERT_EQ(2u, hp->nodes.size());
  EXPECT_EQ(kDefaultRelayPort, hp->nodes["198.51.100.2:0"].RelayPort);
  // The count of current nodes is taken before the two are added.
  EXPECT_TRUE(logged("Sync exit nodes completed: processed 2 expected exit nodes, had 0 current exit nodes"));

  // Site 1 goes: the node that served only site 1 goes with it, the shared one stays.
  handle("client/sync", {{"sites", {site(2, kKey2, {"10.2.0.0/16"})}}, {"exitNodes", nodes}});
  // This message still lists both nodes, yet the first is gone afterwards. The nodes are therefore
  // brought in line before the sites are removed; in the other order the first node would be added
  // again at once.
  EXPECT_TRUE(logged("Sync: Removed 1 exit nodes associated with peer 1 from hole punch rotation"));
  ASSERT_EQ(1u, hp->nodes.size());
  // The shared node stays, but site 1 is taken off its list, so it would go as well once site 2 is
  // removed.
  EXPECT_EQ(std::vector<int64_t>{2}, hp->nodes["198.51.100.2:0"].SiteIds);
  // The next sync adds back what the server still lists, and drops what it no longer does.
  handle("client/sync", {{"sites", {site(2, kKey2, {"10.2.0.0/16"})}}, {"exitNodes", {nodes[0]}}});
  EXPECT_TRUE(logged("Sync: Removing exit node 198.51.100.2:0 (no longer in expected config)"));
  EXPECT_TRUE(logged("Sync: Successfully added exit node 198.51.100.1:21820"));
  // The node is back although its only site, 1, is not among the sites of this sync: the rotation
  // follows the server's list of nodes.
  ASSERT_EQ(1u, hp->nodes.count("198.51.100.1:21820"));

  // An endpoint change refreshes the NAT mappings.
  int resets = hp->resets;
  handle("client/wg/peer/update", {{"siteId", 2}, {"endpoint", "192.0.2.77:51820"}});
  EXPECT_TRUE(logged("Endpoint changed for site 2, triggering holepunch to refresh NAT mappings"));
  // Compared with the count just before the update, since the earlier steps may have reset the
  // interval too.
  EXPECT_EQ(resets + 1, hp->resets);
  // Takes the fake out of the session while the test still owns it, before TearDown destroys the
  // client.
  ClientAccess::SetHolePunchManager(*client_, nullptr);
}

// Needs no control server or session, so it uses a bare client instead of the fixture.
TEST(PowerMode, RejectsUnknownModes) {
  ClientConfig config;
  config.SkipPermissionCheck = true;
  auto client = Client::Init(Context::Background(), config, ClientComponents{});
  ASSERT_TRUE(client);
  // Mode names are case-sensitive; the error repeats the name as given and lists the valid ones.
  auto st = (*client)->SetPowerMode("Normal");
  ASSERT_FALSE(st);
  EXPECT_EQ("invalid power mode: Normal (must be 'normal' or 'low')", st.error().message());
  EXPECT_TRUE((*client)->SetPowerMode("low"));
  // Setting the mode that is already active succeeds as well.
  EXPECT_TRUE((*client)->SetPowerMode("low"));
}

}  // namespace
}  // namespace norvan::client
