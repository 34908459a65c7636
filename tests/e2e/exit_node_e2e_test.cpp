// The exit node in the world: the client's hole punches reach it from the tunnel's own
// socket and name the client; the candidates' HTTP ping services are measured; a connect
// message makes it a peer through which the client reaches the internet behind it, and a
// disconnect takes every piece of that away again.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/world.h"

namespace norvan::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Json adminJson(const World& w, const std::string& path) {
  return Json::parse(w.Admin("GET", path).text, nullptr, false);
}

Json holePunches(const World& w) {
  Json list = adminJson(w, "/holepunches");
  return list.is_array() ? list : Json::array();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string dir(const World& w) { return w.State()["dir"]; }

long requestsSeen(const World& w, const std::string& log) {
  std::string text = readFile(dir(w) + "/" + log);
  return std::count(text.begin(), text.end(), '\n');
}

void dumpLogOnFailure(const World& w) {
  if (!::testing::Test::HasFailure()) return;
  auto log = Shell("tail -n 150 " + w.State()["programData"].get<std::string>() + "/Norvan/logs/client.log");
  std::cerr << "---- daemon log (last lines) ----\n" << log.text << "\n---- exit node ----\n"
            << readFile(dir(w) + "/exit.log") << "\n";
}

// The latest registration that carries ping results after sequence `after`.
Json waitPingResults(const World& w, uint64_t after) {
  for (int i = 0; i < 10; ++i) {
    Json m = w.WaitMessage("client/wg/register", after, "5s");
    if (m.is_null()) return Json();
    if (m["data"].contains("pingResults")) return m["data"]["pingResults"];
    after = m["seq"].get<uint64_t>();
  }
  return Json();
}

TEST(E2EExitNode, HolePunchesNameTheClientAndCandidatesAreMeasured) {
  World world({.autoconnect = true});
  ASSERT_TRUE(world.Ok()) << world.Error();
  ASSERT_TRUE(world.WaitRegistered());

  // The exit node opened the datagrams and the server knew the token it had issued.
  ASSERT_TRUE(Eventually([&] { return holePunches(world).size() >= 2; }));
  Json punch = holePunches(world).back();
  Json handshakes = adminJson(world, "/handshakes");
  ASSERT_TRUE(handshakes.is_array() && !handshakes.empty());
  Json registration = world.WaitMessage("client/wg/register");
  ASSERT_FALSE(registration.is_null());
  std::string listenPort = world.In("client", "wg show " + world.Tunnel() + " listen-port").text;
  EXPECT_EQ(punch["clientId"], "e2e-client");
  EXPECT_EQ(punch["token"], handshakes.back()["token"]);
  EXPECT_TRUE(punch["valid"].get<bool>());
  EXPECT_EQ(punch["publicKey"], registration["data"]["publicKey"]);
  EXPECT_EQ(punch["endpoint"].get<std::string>() + "\n", "10.50.1.2:" + listenPort) << "from the tunnel's socket";

  // Two candidates: both measured, the one 60 ms slower measured slower.
  const Json candidates = world.State()["exitNode"]["candidates"];
  uint64_t seq = world.LastSeq();
  ASSERT_EQ(0, world.Send("client/ping/exitNodes", {{"exitNodes", candidates}}).status);
  Json results = waitPingResults(world, seq);
  ASSERT_TRUE(results.is_array() && results.size() == 2) << results.dump();
  EXPECT_EQ(results[0]["exitNodeId"], 1);
  EXPECT_EQ(results[1]["exitNodeId"], 2);
  EXPECT_FALSE(results[0].contains("error")) << results.dump();
  EXPECT_GE(results[1]["latencyMs"].get<int64_t>(), 60) << results.dump();
  EXPECT_LT(results[0]["latencyMs"].get<int64_t>(), results[1]["latencyMs"].get<int64_t>()) << results.dump();
  EXPECT_EQ(results[1]["weight"], 0.5);
  EXPECT_EQ(3, requestsSeen(world, "exit-ping-near.log"));
  EXPECT_TRUE(contains(readFile(dir(world) + "/exit-ping-near.log"), "10.50.1.2 /ping\n"));

  // One candidate: latency 0, without a request.
  seq = world.LastSeq();
  long farRequests = requestsSeen(world, "exit-ping-far.log");
  ASSERT_EQ(0, world.Send("client/ping/exitNodes", {{"exitNodes", Json::array({candidates[1]})}}).status);
  results = waitPingResults(world, seq);
  ASSERT_TRUE(results.is_array() && results.size() == 1) << results.dump();
  EXPECT_EQ(results[0]["latencyMs"], 0);
  EXPECT_EQ(farRequests, requestsSeen(world, "exit-ping-far.log")) << "no request for a single candidate";

  // By now the cycle waits 8 s or more between passes; a rebind sends one at once.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  size_t before = holePunches(world).size();
  ASSERT_EQ(200, world.Api("POST", "/rebind").status);
  EXPECT_TRUE(Eventually([&] { return holePunches(world).size() > before; }, 1s, 20ms));
  dumpLogOnFailure(world);
}

TEST(E2EExitNode, ConnectCarriesTrafficToTheInternetAndDisconnectUndoesIt) {
  World world({.autoconnect = true});
  ASSERT_TRUE(world.Ok()) << world.Error();
  ASSERT_TRUE(world.WaitRegistered());
  const Json config = world.State()["exitNode"]["config"];
  const std::string tunnel = world.Tunnel();
  ASSERT_EQ(0, world.Send("client/wg/exitnode/connect", config).status);

  ASSERT_TRUE(Eventually([&] { return contains(world.In("client", "ip -4 addr show " + tunnel).text, "100.89.0.10/"); }));
  // The internet's web server sees the exit node's address, not the client's.
  Output web;
  ASSERT_TRUE(Eventually([&] {
    web = world.In("client", "curl -s -m 3 http://100.89.0.1/through-exit");
    return web.status == 0;
  })) << web.text;
  EXPECT_EQ(Json::parse(web.text, nullptr, false).value("from", ""), "203.0.113.1") << web.text;
  EXPECT_TRUE(contains(readFile(dir(world) + "/internet-web.log"), "203.0.113.1 /through-exit"));
  EXPECT_TRUE(world.Ping("100.89.0.1", 3));
  EXPECT_EQ("100.89.0.1\n", world.In("client", "dig +short +time=2 @100.96.128.1 exit.norvan.internal").text);
  // By its alias through the host's resolver, which the override points at the proxy.
  EXPECT_TRUE(contains(world.In("client", "curl -s -m 3 http://exit.norvan.internal/by-name").text, "203.0.113.1"));

  // The monitor's ping through the exit node's peer shows in /status.
  Json exitStatus;
  EXPECT_TRUE(Eventually([&] {
    Json s = world.Status();
    exitStatus = s.is_object() ? s.value("exitNode", Json()) : Json();
    return exitStatus.is_object() && exitStatus.value("connected", false) && exitStatus.value("rtt", 0) > 0;
  }, 15s)) << world.Status().dump();
  if (exitStatus.is_object()) {
    EXPECT_EQ(exitStatus.value("endpoint", ""), "100.89.0.1");
  }

  // A repeated connect changes nothing; an alias update swaps the names.
  ASSERT_EQ(0, world.Send("client/wg/exitnode/connect", config).status);
  ASSERT_EQ(0, world.Send("client/wg/exitnode/data/update",
                          {{"oldAliases", {"exit.norvan.internal"}}, {"newAliases", {"egress.norvan.internal"}}})
                   .status);
  EXPECT_TRUE(Eventually([&] {
    return world.In("client", "dig +short +time=2 @100.96.128.1 egress.norvan.internal").text == "100.89.0.1\n";
  }));
  EXPECT_EQ("", world.In("client", "dig +short +time=2 @100.96.128.1 exit.norvan.internal").text);

  // Disconnect: address, peer, route and names go, and the internet is out of reach.
  ASSERT_EQ(0, world.Send("client/wg/exitnode/disconnect", Json::object()).status);
  EXPECT_TRUE(Eventually([&] { return !contains(world.In("client", "ip -4 addr show " + tunnel).text, "100.89.0.10/"); }));
  EXPECT_FALSE(contains(world.In("client", "wg show " + tunnel + " peers").text, config["publicKey"].get<std::string>()));
  EXPECT_FALSE(contains(world.Routes(), "100.89.0.1 "));
  EXPECT_EQ("", world.In("client", "dig +short +time=2 @100.96.128.1 egress.norvan.internal").text);
  EXPECT_NE(0, world.In("client", "curl -s -m 2 http://100.89.0.1/after-disconnect").status);
  EXPECT_FALSE(contains(readFile(dir(world) + "/internet-web.log"), "/after-disconnect"));
  EXPECT_TRUE(Eventually([&] {
    Json s = world.Status();
    return s.is_object() && !s.contains("exitNode");
  }));
  dumpLogOnFailure(world);
}

}  // namespace
}  // namespace norvan::e2e
