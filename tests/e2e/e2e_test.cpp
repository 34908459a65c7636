// The product end to end: norvan-client run as a service in a client namespace, driven
// through its API socket like the desktop application, against the fake control server and
// real WireGuard sites (norvan-wg and wireguard-go) with networks behind them. Each test gets
// a world of its own (tests/e2e/world.py) and leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/world.h"

namespace norvan::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool anyLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); });
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.Ok()) << "the world did not come up:\n" << world_.Error(); }

  void TearDown() override {
    if (HasFailure() && world_.Ok()) {
      auto log = Shell("tail -n 150 " + world_.State()["programData"].get<std::string>() + "/Norvan/logs/client.log");
      std::cerr << "---- daemon log (last lines) ----\n" << log.text << "\n";
    }
  }

  // Connects through the API and waits until both sites answer.
  void connectAndReachSites() {
    ASSERT_EQ(202, world_.Connect());
    ASSERT_TRUE(world_.WaitRegistered()) << world_.Status().dump();
    ASSERT_TRUE(world_.EventuallyPing("10.51.0.1")) << "site 1 unreachable";
    ASSERT_TRUE(world_.EventuallyPing("10.52.0.1")) << "site 2 unreachable";
  }

  World world_;
};

TEST_F(E2E, ConnectReachesBothSitesAndReportsTheSession) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(202, world_.Connect());
  ASSERT_TRUE(world_.EventuallyPing("10.51.0.1", 15s));
  auto firstPing = std::chrono::steady_clock::now() - start;
  std::cout << "connect-to-first-ping: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(firstPing).count() << " ms\n";
  ASSERT_TRUE(world_.EventuallyPing("10.52.0.1"));

  Json status = world_.Status();
  EXPECT_TRUE(status["connected"].get<bool>());
  EXPECT_TRUE(status["registered"].get<bool>());
  EXPECT_FALSE(status["terminated"].get<bool>());
  ASSERT_TRUE(status.contains("peers")) << status.dump();
  EXPECT_EQ(2u, status["peers"].size());
  EXPECT_EQ("site-1", status["peers"]["1"]["name"]);
  auto addresses = status["networkSettings"].value("ipv4_addresses", Json::array());
  EXPECT_EQ(Json::array({"100.90.128.10"}), addresses) << status.dump();
  EXPECT_GT(status["txBytes"].get<uint64_t>(), 0u);

  // The site's alias is answered by the DNS proxy inside the tunnel.
  auto dig = world_.In("client", "dig +short +time=2 +tries=2 @100.96.128.1 app.site-one.internal");
  EXPECT_EQ("10.51.0.1\n", dig.text);
}

// A tunnel the daemon starts from its own configuration opens the engine's configuration
// socket, so the standard tool reads (and could change) the daemon's engine. Sessions that
// the API starts keep it closed.
TEST(E2EConfigured, DaemonStartedTunnelServesTheWgTool) {
  World world({.autoconnect = true});
  ASSERT_TRUE(world.Ok()) << world.Error();
  ASSERT_TRUE(world.WaitRegistered());
  ASSERT_TRUE(world.EventuallyPing("10.51.0.1"));
  auto show = Shell("wg show " + world.Tunnel() + " peers");
  ASSERT_EQ(0, show.status) << show.text;
  EXPECT_TRUE(contains(show.text, world.SiteKey(1))) << show.text;
  EXPECT_TRUE(contains(show.text, world.SiteKey(2))) << show.text;
  auto dump = Shell("wg show " + world.Tunnel() + " dump");
  EXPECT_TRUE(contains(dump.text, "10.51.0.0/16")) << dump.text;
}

// The same tool setting a listen port, twice: the engine's socket is the tunnel client's
// shared one, so the port is ignored and the tunnel keeps working.
TEST(E2EConfigured, ListenPortFromTheWgToolLeavesTheTunnelWorking) {
  World world({.autoconnect = true});
  ASSERT_TRUE(world.Ok()) << world.Error();
  ASSERT_TRUE(world.WaitRegistered());
  ASSERT_TRUE(world.EventuallyPing("10.51.0.1"));
  auto port = Shell("wg show " + world.Tunnel() + " listen-port");
  ASSERT_EQ(0, port.status) << port.text;
  for (int p : {40111, 40112}) {
    auto set = Shell("wg set " + world.Tunnel() + " listen-port " + std::to_string(p));
    ASSERT_EQ(0, set.status) << set.text;
  }
  EXPECT_EQ(port.text, Shell("wg show " + world.Tunnel() + " listen-port").text);
  EXPECT_TRUE(world.Ping("10.51.0.1", 3));
  EXPECT_TRUE(world.Ping("10.52.0.1", 3));
}

// A daemon that dies from a fatal signal is running again within seconds under the
// supervisor, and `status` says what happened. The dead run's interface and routes are gone
// before the new session makes its own, and the configuration socket it left is removed.
TEST(E2ECrash, ADaemonKilledBySegvIsRunningAgainOnACleanHost) {
  World world({.autoconnect = true});
  ASSERT_TRUE(world.Ok()) << world.Error();
  ASSERT_TRUE(world.WaitRegistered());
  ASSERT_TRUE(world.EventuallyPing("10.51.0.1"));
  const std::string data = world.State()["programData"];
  const std::string status = "PROGRAMDATA=" + Quoted(data) + " NORVAN_SERVICE_MANAGER=supervisor " +
                             world.State()["bin"].get<std::string>() + "/norvan-client status";
  auto daemonPid = [&] {
    std::ifstream in(data + "/Norvan/service/DovoduZareviDuruvor.pid");
    long pid = 0;
    in >> pid;
    return pid;
  };
  long dead = daemonPid();
  ASSERT_GT(dead, 0);
  // "7: e123tun: <...>": the index of the dead run's interface.
  std::string oldLink = world.In("client", "ip -o link show " + world.Tunnel()).text;
  std::string oldIndex = oldLink.substr(0, oldLink.find(':') + 1) + " ";
  ASSERT_FALSE(oldIndex.empty());

  // Every change of links and routes in the client's namespace, in order, from now on.
  std::string events = data + "/events.txt";
  world.In("client", "ip -o monitor link route > " + Quoted(events) + " 2>&1 & echo $! > " + Quoted(events + ".pid"));
  std::this_thread::sleep_for(300ms);

  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(dead), SIGSEGV));
  ASSERT_TRUE(Eventually([&] { return daemonPid() != dead && world.In("client", status).text.starts_with(
                                                                  "Service status: Running"); },
                         5s, 50ms))
      << world.In("client", status).text;
  std::cout << "kill-to-running: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count()
            << " ms\n";
  EXPECT_EQ(world.In("client", status).text,
            "Service status: Running (restarted 1 time after failures, last: killed by signal SIGSEGV)\n");

  ASSERT_TRUE(world.WaitRegistered(20s));
  ASSERT_TRUE(world.EventuallyPing("10.51.0.1", 15s));
  world.In("client", "kill $(cat " + Quoted(events + ".pid") + ")");

  // The old interface and its routes went before the new interface came.
  std::ifstream in(events);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string tun = " " + world.Tunnel() + ":";
  auto first = [&](const std::function<bool(const std::string&)>& pred) {
    return std::find_if(lines.begin(), lines.end(), pred) - lines.begin();
  };
  auto linkGone = first([&](const std::string& l) { return l.starts_with("Deleted") && contains(l, tun); });
  auto linkBack = first([&](const std::string& l) {
    return !l.starts_with("Deleted") && !l.starts_with(oldIndex) && contains(l, tun);
  });
  auto routeBack = first([&](const std::string& l) { return !l.starts_with("Deleted") && contains(l, "10.51.0.0/16"); });
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const auto end = static_cast<long>(lines.size());
  ASSERT_LT(linkGone, end) << all;
  ASSERT_LT(linkBack, end) << all;
  ASSERT_LT(routeBack, end) << all;
  EXPECT_LT(linkGone, linkBack) << all;
  EXPECT_LT(linkGone, routeBack) << all;
  EXPECT_FALSE(contains(world.Routes(), "linkdown")) << world.Routes();

  // The log tells the story: the fatal signal, the restart, the clean-up.
  auto log = Shell("cat " + Quoted(data + "/Norvan/logs/client.log")).text;
  EXPECT_TRUE(contains(log, "Fatal signal SIGSEGV (Segmentation fault) sent by pid ")) << log;
  EXPECT_TRUE(contains(log, "Service supervisor: DovoduZareviDuruvor (pid " + std::to_string(dead) +
                                ") was killed by signal SIGSEGV; restarting in 1s (restart 1)"))
      << log;
  EXPECT_TRUE(contains(log, "The previous run ended without cleaning up; removing what it left on the host")) << log;
  EXPECT_TRUE(contains(log, "Removed configuration socket /var/run/wireguard/" + world.Tunnel() +
                                ".sock left by the previous run"))
      << log;
}

TEST_F(E2E, ServerAddsAThirdSite) {
  connectAndReachSites();
  EXPECT_FALSE(world_.Ping("10.53.0.1"));
  ASSERT_EQ(0, world_.Send("client/wg/peer/add", world_.SiteConfig(3)).status);
  EXPECT_TRUE(world_.EventuallyPing("10.53.0.1"));
  EXPECT_TRUE(Eventually([&] { return world_.Status()["peers"].size() == 3; }));
}

TEST_F(E2E, SharedSubnetMovesToTheSecondSiteWhenTheFirstGoes) {
  connectAndReachSites();
  Json shared = {{"siteId", 1}, {"remoteSubnets", {"10.60.0.0/24"}}};
  ASSERT_EQ(0, world_.Send("client/wg/peer/data/add", shared).status);
  shared["siteId"] = 2;
  ASSERT_EQ(0, world_.Send("client/wg/peer/data/add", shared).status);
  ASSERT_TRUE(Eventually([&] { return contains(world_.Routes(), "10.60.0.0/24"); }));

  // The first site to claim the range carries it.
  uint64_t before1 = world_.SiteReceived(1), before2 = world_.SiteReceived(2);
  ASSERT_TRUE(world_.EventuallyPing("10.60.0.1"));
  ASSERT_TRUE(world_.Ping("10.60.0.1", 5));
  EXPECT_GT(world_.SiteReceived(1) - before1, 400u);
  EXPECT_LT(world_.SiteReceived(2) - before2, 200u);  // at most keepalives

  // Without it the second site takes over and the range stays routed. The second site is
  // the wireguard-go one: once it is on the relay, its promotion must keep it there.
  ASSERT_TRUE(Eventually([&] {
    Json peer = world_.Peer(2);
    return peer.is_object() && peer.value("isRelay", false);
  }, 15s)) << world_.Peer(2).dump();
  ASSERT_EQ(0, world_.Send("client/wg/peer/remove", Json{{"siteId", 1}}).status);
  ASSERT_TRUE(Eventually([&] { return !world_.Ping("10.51.0.1"); }));
  before2 = world_.SiteReceived(2);
  EXPECT_TRUE(world_.EventuallyPing("10.60.0.1"));
  EXPECT_TRUE(world_.Ping("10.60.0.1", 5));
  EXPECT_GT(world_.SiteReceived(2) - before2, 400u);
  EXPECT_TRUE(contains(world_.Routes(), "10.60.0.0/24"));
}

TEST_F(E2E, UpdateWithEmptySubnetsRemovesTheRoutes) {
  connectAndReachSites();
  ASSERT_TRUE(contains(world_.Routes(), "10.51.0.0/16"));
  ASSERT_EQ(0, world_.Send("client/wg/peer/update", Json{{"siteId", 1}, {"remoteSubnets", Json::array()}}).status);
  EXPECT_TRUE(Eventually([&] { return !contains(world_.Routes(), "10.51.0.0/16"); })) << world_.Routes();
  EXPECT_FALSE(world_.Ping("10.51.0.1"));
  EXPECT_TRUE(world_.Ping("10.52.0.1"));
}

TEST_F(E2E, SyncAddsChangesAndRemovesSitesAndLeavesUnchangedOnesAlone) {
  connectAndReachSites();
  // Site 1 gains a subnet, site 2 is gone, site 3 is new: the client asks the server for it.
  Json site1 = world_.SiteConfig(1);
  site1["remoteSubnets"].push_back("10.61.0.0/24");
  uint64_t seq = world_.LastSeq();
  ASSERT_EQ(0, world_.Send("client/sync", Json{{"sites", {site1, world_.SiteConfig(3)}}, {"exitNodes", Json::array()}})
                   .status);
  Json request = world_.WaitMessage("client/wg/server/peer/add", seq);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(3, request["data"]["siteId"]);
  EXPECT_EQ("sync-3", request["data"]["chainId"]);
  EXPECT_TRUE(Eventually([&] { return contains(world_.Routes(), "10.61.0.0/24"); }));
  EXPECT_TRUE(Eventually([&] { return !contains(world_.Routes(), "10.52.0.0/16"); }));
  EXPECT_FALSE(world_.Ping("10.52.0.1"));
  EXPECT_TRUE(world_.Ping("10.51.0.1"));

  // The server answers with the site and the chain; the repetition stops.
  Json add = world_.SiteConfig(3);
  add["chainId"] = "sync-3";
  ASSERT_EQ(0, world_.Send("client/wg/peer/add", add).status);
  EXPECT_TRUE(world_.EventuallyPing("10.53.0.1"));

  // The same sites again: nothing but the summary.
  world_.ClearLogs();
  ASSERT_EQ(0, world_.Send("client/sync", Json{{"sites", {site1, world_.SiteConfig(3)}}, {"exitNodes", Json::array()}})
                   .status);
  std::vector<std::string> logs;
  ASSERT_TRUE(Eventually([&] {
    logs = world_.Logs();
    return anyLine(logs, "Sync completed: processed 2 expected peers, had 2 current peers");
  }));
  EXPECT_FALSE(anyLine(logs, "Sync: ")) << "an unchanged sync changed something";
  EXPECT_TRUE(world_.Ping("10.51.0.1"));
  EXPECT_TRUE(world_.Ping("10.53.0.1"));
}

TEST_F(E2E, AliasFromTheServerIsAnsweredByTheProxy) {
  connectAndReachSites();
  Json data = {{"siteId", 2},
               {"remoteSubnets", Json::array()},
               {"aliases", {{{"alias", "new.site-two.internal"}, {"aliasAddress", "10.52.0.7"}}}}};
  ASSERT_EQ(0, world_.Send("client/wg/peer/data/add", data).status);
  EXPECT_TRUE(Eventually([&] {
    return world_.In("client", "dig +short +time=1 +tries=1 @100.96.128.1 new.site-two.internal").text ==
           "10.52.0.7\n";
  }));
}

TEST_F(E2E, TerminateKeepsTheApiAndAllowsANewConnect) {
  connectAndReachSites();
  ASSERT_EQ(0, world_.Send("client/terminate", Json{{"code", "SESSION_REVOKED"}, {"message", "revoked"}}).status);
  ASSERT_TRUE(Eventually([&] { return world_.Status().value("terminated", false); }));
  Json status = world_.Status();
  EXPECT_FALSE(status["connected"].get<bool>());
  EXPECT_EQ("SESSION_REVOKED", status["error"]["code"]);
  EXPECT_TRUE(status["error"]["terminal"].get<bool>());
  EXPECT_EQ(200, world_.Api("GET", "/health").status);
  EXPECT_TRUE(Eventually([&] { return world_.In("client", "ip link show " + world_.Tunnel()).status != 0; }));

  connectAndReachSites();
  EXPECT_FALSE(world_.Status().value("terminated", true));
}

TEST_F(E2E, DisconnectRemovesInterfaceRoutesAndAddresses) {
  connectAndReachSites();
  auto reply = world_.Api("POST", "/disconnect");
  ASSERT_EQ(200, reply.status);
  EXPECT_NE(0, world_.In("client", "ip link show " + world_.Tunnel()).status);
  std::string routes = world_.Routes();
  EXPECT_FALSE(contains(routes, "10.51.0.0")) << routes;
  EXPECT_FALSE(contains(routes, "100.96.128.0")) << routes;
  EXPECT_FALSE(contains(world_.In("client", "ip -4 addr show").text, "100.90.128.10"));
  Json status = world_.Status();
  EXPECT_FALSE(status["connected"].get<bool>());
  EXPECT_FALSE(status["registered"].get<bool>());
  EXPECT_FALSE(status.contains("peers"));
  EXPECT_EQ(Json::object(), status["networkSettings"]);
  EXPECT_NE(0, Shell("wg show " + world_.Tunnel()).status);
}

TEST_F(E2E, RejectedTokenEndsTheSessionWithAuthExpired) {
  connectAndReachSites();
  // A new user token makes the next connection fetch a new session token, which the server
  // refuses.
  ASSERT_EQ(0, world_.Admin("POST", "/token-reply",
                            Json{{"status", 401}, {"body", "token expired"}, {"persistent", true}})
                   .status);
  ASSERT_EQ(200, world_.Api("POST", "/user-token", R"({"userToken":"next-user"})").status);
  ASSERT_EQ(0, world_.Admin("POST", "/drop").status);
  ASSERT_TRUE(Eventually([&] {
    Json s = world_.Status();
    return s.contains("error") && s["error"]["code"] == "AUTH_EXPIRED";
  }, 20s)) << world_.Status().dump();
  Json status = world_.Status();
  EXPECT_TRUE(status["terminated"].get<bool>());
  EXPECT_EQ("token expired", status["error"]["message"]);
  EXPECT_TRUE(Eventually([&] { return world_.In("client", "ip link show " + world_.Tunnel()).status != 0; }));
}

TEST_F(E2E, RestartWhileConnectedLeavesOneWorkingSession) {
  connectAndReachSites();
  // Low power drops the control connection (the API says not connected) while the tunnel
  // stays up; a connect request now restarts the running session.
  ASSERT_EQ(200, world_.Api("POST", "/power-mode", R"({"mode":"low"})").status);
  ASSERT_TRUE(Eventually([&] { return !world_.Status().value("connected", true); }));
  int connectionsBefore = Json::parse(world_.Admin("GET", "/state").text)["connections"];
  ASSERT_EQ(202, world_.Connect());
  ASSERT_TRUE(Eventually([&] {
    return Json::parse(world_.Admin("GET", "/state").text)["connections"].get<int>() > connectionsBefore;
  }));
  ASSERT_TRUE(world_.WaitRegistered());
  EXPECT_TRUE(world_.EventuallyPing("10.51.0.1"));
  EXPECT_TRUE(world_.EventuallyPing("10.52.0.1"));
  Json state = Json::parse(world_.Admin("GET", "/state").text);
  EXPECT_EQ(1, state["open"]) << state.dump();
  auto links = world_.In("client", "ip -o link show type tun").text;
  EXPECT_EQ(1, std::count(links.begin(), links.end(), '\n')) << links;
  EXPECT_EQ(2u, world_.Status()["peers"].size());
}

TEST_F(E2E, HostileMessagesNeitherCrashTheDaemonNorLeaveRoutes) {
  connectAndReachSites();
  const std::vector<std::pair<std::string, Json>> messages = {
      {"client/wg/peer/add", Json{{"siteId", "one"}}},
      {"client/wg/peer/add", Json{{"siteId", 9}, {"publicKey", "not base64!"}, {"remoteSubnets", {"10.70.0.0/16"}}}},
      {"client/wg/peer/add", Json{{"siteId", 10}, {"publicKey", world_.SiteKey(1)}, {"remoteSubnets", {"10.1.2.3/99"}}}},
      {"client/wg/peer/add", Json::array({1, 2})},
      {"client/wg/peer/remove", Json{{"siteId", 424242}}},
      {"client/wg/peer/update", Json{{"siteId", 77}, {"endpoint", "x"}}},
      {"client/wg/peer/update", Json{{"siteId", 1}, {"remoteSubnets", "10.0.0.0/8"}}},
      {"client/wg/peer/data/add", Json{{"siteId", 1}, {"remoteSubnets", {"garbage", "300.1.1.0/24"}}}},
      {"client/wg/peer/data/update", Json{{"siteId", 2}, {"newAliases", {{{"alias", "x"}, {"aliasAddress", "nope"}}}}}},
      {"client/wg/peer/relay", Json{{"siteId", 1}, {"relayEndpoint", ""}, {"relayPort", 70000}}},
      {"client/wg/peer/chain/cancel", Json{{"chainId", 5}}},
      {"client/sync", Json{{"sites", {world_.SiteConfig(1), world_.SiteConfig(1), world_.SiteConfig(2)}},
                           {"exitNodes", "none"}}},
      {"client/wg/connect", Json{{"tunnelIP", "bogus"}}},
      {"client/error", Json{{"code", 1}}},
      {"client/terminate", Json("x")},
  };
  for (const auto& [type, data] : messages) ASSERT_EQ(0, world_.Send(type, data).status) << type;
  ASSERT_EQ(0, world_.Admin("POST", "/send-raw", Json{{"text", "{\"type\": 12, \"data\": "}}).status);

  // client/terminate with a bad payload still ends the session; the daemon lives on.
  ASSERT_TRUE(Eventually([&] { return world_.Status().value("terminated", false); }));
  EXPECT_EQ(200, world_.Api("GET", "/health").status);
  EXPECT_TRUE(Eventually([&] { return !contains(world_.Routes(), "10.51.0.0"); })) << world_.Routes();
  EXPECT_FALSE(contains(world_.Routes(), "10.70.0.0"));
  connectAndReachSites();
}

}  // namespace
}  // namespace norvan::e2e
