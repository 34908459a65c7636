// The host's DNS in the world: the client namespace's resolv.conf names the router's
// resolver; the daemon's monitor finds it, its proxy forwards public names to it, the
// override points the namespace at the proxy and gives the file back; a killed daemon's
// override is repaired by the next start. And the diagnosis and routing report of a session.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "e2e/world.h"

namespace norvan::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fileOf(const World& w, const std::string& key) { return w.State()[key].get<std::string>(); }

// Index of the first log message containing `part`, or -1.
long indexOf(const std::vector<std::string>& lines, const std::string& part) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); });
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

bool overridden(const World& w) {
  return readFile(fileOf(w, "resolvConf")).starts_with("# norvan-client DNS override");
}

void dumpLogOnFailure(const World& w) {
  if (!::testing::Test::HasFailure()) return;
  auto log = Shell("tail -n 150 " + w.State()["programData"].get<std::string>() + "/Norvan/logs/client.log");
  std::cerr << "---- daemon log (last lines) ----\n" << log.text << "\n";
}

TEST(E2EHostDNS, MonitorProxyAndOverrideFollowTheNamespacesResolver) {
  World world({.autoconnect = true});
  ASSERT_TRUE(world.Ok()) << world.Error();
  const std::string original = readFile(world.State()["dir"].get<std::string>() + "/resolv.conf.orig");
  ASSERT_TRUE(world.WaitRegistered());
  ASSERT_TRUE(world.EventuallyPing("10.51.0.1"));

  // The monitor reports the namespace's resolver, not the 8.8.8.8 default.
  EXPECT_TRUE(Eventually([&] { return indexOf(world.Logs(), "System DNS changed: [10.50.1.1:53]") >= 0; }));
  EXPECT_LT(indexOf(world.Logs(), "Applying system DNS: [8.8.8.8:53]"), 0);

  // The override put the proxy first, the original below it.
  ASSERT_TRUE(Eventually([&] { return overridden(world); })) << readFile(fileOf(world, "resolvConf"));
  std::string now = readFile(fileOf(world, "resolvConf"));
  EXPECT_TRUE(contains(now, "\nnameserver 100.96.128.1\n")) << now;
  EXPECT_TRUE(now.ends_with(original)) << now;

  // Private names through the system's resolver path, public ones forwarded to the router.
  EXPECT_EQ("10.51.0.1       app.site-one.internal\n", world.In("client", "getent hosts app.site-one.internal").text);
  EXPECT_EQ("10.50.1.80\n", world.In("client", "dig +short +time=2 +tries=2 @100.96.128.1 www.example.test").text);
  EXPECT_TRUE(contains(world.In("client", "getent hosts www.example.test").text, "10.50.1.80"));
  EXPECT_TRUE(contains(readFile(world.State()["dir"].get<std::string>() + "/dnsmasq.log"),
                       "query[A] www.example.test from 10.50.1.2"));

  ASSERT_EQ(200, world.Api("POST", "/disconnect").status);
  EXPECT_TRUE(Eventually([&] { return readFile(fileOf(world, "resolvConf")) == original; }))
      << readFile(fileOf(world, "resolvConf"));
  dumpLogOnFailure(world);
}

TEST(E2EHostDNS, KilledDaemonsOverrideIsRepairedByTheNextStartFirst) {
  World world({.autoconnect = true});
  ASSERT_TRUE(world.Ok()) << world.Error();
  const std::string original = readFile(world.State()["dir"].get<std::string>() + "/resolv.conf.orig");
  ASSERT_TRUE(world.WaitRegistered());
  ASSERT_TRUE(Eventually([&] { return overridden(world); }));

  long pid = world.DaemonPid();
  ASSERT_GT(pid, 1);
  // The supervisor would start a new run by itself once the daemon died; this test starts it
  // by hand, after the control server is gone, so the supervisor goes first.
  long supervisor = 0;
  std::istringstream(readFile(world.State()["programData"].get<std::string>() +
                              "/Norvan/service/DovoduZareviDuruvor.supervisor")) >> supervisor;
  ASSERT_GT(supervisor, 1);
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(supervisor), SIGKILL));
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid) + "/status") ||
                                      contains(readFile("/proc/" + std::to_string(pid) + "/status"), "zombie"); }));
  EXPECT_TRUE(overridden(world)) << "kill -9 leaves the override in force";

  // The new run finds its credentials in the saved configuration; without a control server it
  // cannot get as far as a new override, so the repaired file stays to be compared.
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(world.State()["controlPid"].get<long>()), SIGTERM));
  auto started = world.Command("start-daemon");
  ASSERT_EQ(0, started.status) << started.text;
  EXPECT_EQ(original, readFile(fileOf(world, "resolvConf")));
  auto lines = world.Logs();
  long restored = indexOf(lines, "Host DNS restored after an unclean shutdown");
  long restoring = indexOf(lines, "Restoring the host's DNS that a previous run left pointed at 100.96.128.1 (resolv.conf on " +
                                      world.Tunnel() + ")");
  EXPECT_GE(restoring, 0);
  EXPECT_GT(restored, restoring);
  // Before the client and its API came up.
  long api = indexOf(lines, "Starting HTTP server on socket");
  EXPECT_GT(api, restored);
  dumpLogOnFailure(world);
}

TEST(E2EDiagnose, FiveChecksAndTheRoutingReportOfASession) {
  World world;
  ASSERT_TRUE(world.Ok()) << world.Error();
  ASSERT_EQ(202, world.Connect());
  ASSERT_TRUE(world.WaitRegistered());
  ASSERT_TRUE(world.EventuallyPing("10.51.0.1"));
  ASSERT_TRUE(world.EventuallyPing("10.52.0.1"));

  auto diagnose = [&] {
    auto reply = world.Api("GET", "/diagnose");
    EXPECT_EQ(200, reply.status) << reply.body;
    return Json::parse(reply.body, nullptr, false);
  };
  auto statusOf = [](const Json& report, const std::string& key) {
    for (const auto& item : report["items"]) {
      if (item["key"] == key) return item["status"].get<std::string>();
    }
    return std::string("<missing>");
  };
  auto allPeersConnected = [&] {
    Json peers = world.Status()["peers"];
    for (const auto& [id, peer] : peers.items()) {
      if (!peer.value("connected", false)) return false;
    }
    return !peers.empty();
  };

  Json report = diagnose();
  ASSERT_TRUE(report.is_object());
  std::vector<std::string> keys;
  for (const auto& item : report["items"]) keys.push_back(item["key"]);
  EXPECT_EQ((std::vector<std::string>{"gateway", "controller", "tunnel_interface", "peers", "dns"}), keys);
  EXPECT_EQ("pass", statusOf(report, "gateway"));
  EXPECT_EQ("pass", statusOf(report, "controller"));
  EXPECT_TRUE(contains(report["items"][1]["message"], "HTTP 状态码")) << report.dump();
  EXPECT_EQ("pass", statusOf(report, "tunnel_interface"));
  EXPECT_EQ(allPeersConnected() ? "pass" : "warn", statusOf(report, "peers")) << report.dump();
  EXPECT_EQ("pass", statusOf(report, "dns"));
  EXPECT_EQ("DNS 代理正常 (100.96.128.1)，全局解析", report["items"][4]["message"]);

  auto rules = Json::parse(world.Api("GET", "/routing/rules").body, nullptr, false);
  ASSERT_TRUE(rules.is_object());
  EXPECT_EQ("split", rules["mode"]);
  EXPECT_EQ("100.96.128.1", rules["dnsProxyIP"]);
  EXPECT_EQ("100.90.128.10", rules["primaryTunnelIP"]);
  EXPECT_TRUE(rules["matchDomains"].is_null());
  EXPECT_EQ((Json{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.0/8"}), rules["excludedRoutes"]);
  EXPECT_EQ(true, rules["bypassLAN"]);
  // Every route the daemon added through the tunnel is in the report.
  std::string routes = world.Routes();
  for (const char* route : {"10.51.0.0/16", "10.52.0.0/16"}) {
    EXPECT_TRUE(contains(routes, route)) << routes;
    EXPECT_NE(std::find(rules["includedRoutes"].begin(), rules["includedRoutes"].end(), route),
              rules["includedRoutes"].end())
        << rules.dump();
  }

  // A site that stops answering is a warning; a control server that is gone a failure.
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(world.State()["pids"][0].get<long>()), SIGKILL));
  EXPECT_TRUE(Eventually([&] { return statusOf(diagnose(), "peers") == "warn"; }, 30s));
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(world.State()["controlPid"].get<long>()), SIGTERM));
  EXPECT_TRUE(Eventually([&] {
    Json r = diagnose();
    return statusOf(r, "controller") == "fail" && r["overallStatus"] == "fail" &&
           contains(r["items"][1]["message"], "无法连接控制面网关 (" + world.State()["controlURL"].get<std::string>() + "): ");
  }, 20s));
  dumpLogOnFailure(world);
}

}  // namespace
}  // namespace norvan::e2e
