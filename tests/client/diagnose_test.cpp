// The diagnosis's checks and the routing report from their inputs; the control server check
// against the fake control server over loopback (plain, TLS with its self-made certificate,
// and nothing listening).
#include "client/diagnose.h"

#include <gtest/gtest.h>

#include "fake-control-server/server.h"

namespace norvan::client {
namespace {

using namespace std::chrono_literals;

// The two flags at the end are relay first, then local; both may be set, as for the second peer
// below.
api::PeerStatus peer(int id, bool connected, Duration rtt, bool relay, bool local) {
  api::PeerStatus p;
  p.SiteID = id;
  p.Connected = connected;
  p.RTT = rtt;
  p.IsRelay = relay;
  p.IsLocal = local;
  return p;
}

// The overall status follows from the items' statuses, so the other fields keep their defaults.
DiagnosticItem withStatus(std::string status) {
  DiagnosticItem i;
  i.Status = std::move(status);
  return i;
}

// The average covers connected peers only: (30 + 50) / 2 = 40 ms, and the 900 ms of the
// disconnected one stay out. Each connected peer counts for one path: peer 2 is both relayed and
// local and is counted as local, which leaves one relay and no direct path.
TEST(Diagnose, PeersSummaryCountsPathsAndAveragesTheConnected) {
  std::map<int, api::PeerStatus> peers;
  peers[1] = peer(1, true, 30ms, true, false);
  peers[2] = peer(2, true, 50ms, true, true);
  peers[3] = peer(3, false, 900ms, false, false);
  auto item = PeersItem(true, peers);
  EXPECT_EQ("peers", item.Key);
  EXPECT_EQ("warn", item.Status);
  EXPECT_EQ(40, item.LatencyMs);
  EXPECT_EQ("共 3 个网关，2 个连通 (P2P直连 0, 中继 1, 局域网 1)，平均时延 40ms", item.Message);

  // Without the disconnected peer all are up and the status rises to pass. An empty table while
  // connected is still a warning.
  peers.erase(3);
  EXPECT_EQ("pass", PeersItem(true, peers).Status);
  EXPECT_EQ("warn", PeersItem(true, {}).Status);
  // The first argument decides alone here: when the network is not connected, the peers are not
  // judged even if the map holds some.
  auto skipped = PeersItem(false, peers);
  EXPECT_EQ("skip", skipped.Status);
  EXPECT_EQ("专网未连接，跳过节点质量检测", skipped.Message);
}

TEST(Diagnose, DNSCheckOfTheProxyAddress) {
  struct Case {
    std::string address;
    std::vector<std::string> domains;
    std::string status;
    std::string message;  // prefix
  };
  // No proxy address means the system's resolver and passes. With domains the text gives their
  // number and the first as an example; without them it speaks of global resolution. Only the
  // start of each message is compared, because a failure ends with the system's own error text.
  const Case cases[] = {
      {"", {}, "pass", "使用系统默认 DNS 解析配置"},
      {"127.0.0.1", {}, "pass", "DNS 代理正常 (127.0.0.1)，全局解析"},
      {"127.0.0.1", {"*.corp.example", "x.internal"}, "pass", "DNS 代理正常 (127.0.0.1)，已配置 2 个内网分流后缀 (如 *.corp.example)"},
      {"2001:db8::53", {}, "fail", "本地 DNS 代理服务 (2001:db8::53) 不可达: dial udp 2001:db8::53: "},
  };
  for (const auto& c : cases) {
    auto item = DNSItem(c.address, c.domains);
    EXPECT_EQ(c.status, item.Status) << c.address;
    EXPECT_TRUE(item.Message.starts_with(c.message)) << item.Message;
    EXPECT_EQ(0, item.LatencyMs);
  }
}

TEST(Diagnose, OverallStatusAndSummary) {
  // The same report is summarized again as items are added, so the result must be worked out from
  // the items each time. The worst status wins: fail over warn over pass, and a skipped item does
  // not lower a pass.
  DiagnosticReport r;
  r.Items = {withStatus("pass"), withStatus("skip")};
  Summarize(r);
  EXPECT_EQ("pass", r.OverallStatus);
  EXPECT_EQ("所有网络链路检测通过，专网状态健康良好", r.Summary);
  r.Items.push_back(withStatus("warn"));
  Summarize(r);
  EXPECT_EQ("warn", r.OverallStatus);
  r.Items.push_back(withStatus("fail"));
  Summarize(r);
  EXPECT_EQ("fail", r.OverallStatus);
  EXPECT_EQ("网络诊断发现异常，部分核心服务不可达，请根据异常项排查", r.Summary);

  // An ordered_json keeps the keys in the order they were written, so the order of the output can
  // be checked.
  nlohmann::ordered_json j = r;
  EXPECT_EQ((std::vector<std::string>{"timestamp", "overallStatus", "summary", "items"}), [&] {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
  }());
  // Empty and zero fields are written too, not left out.
  EXPECT_EQ(R"({"key":"","name":"","status":"pass","latencyMs":0,"message":""})", j["items"][0].dump());
}

TEST(Diagnose, RoutingReport) {
  struct Case {
    network::IPv4Route route;
    std::string text;
  };
  const Case cases[] = {
      {{"10.1.0.0", "255.255.0.0", "", false}, "10.1.0.0/16"},
      {{"0.0.0.0", "0.0.0.0", "", false}, "0.0.0.0/0"},
      {{"10.1.2.3", "", "", false}, "10.1.2.3"},
      {{"10.1.0.0", "255.0.255.0", "", false}, "10.1.0.0/0"},  // not contiguous
      {{"fd00::", "ffff:ffff::", "", false}, "fd00:: / ffff:ffff::"},
      {{"10.1.0.0", "garbage", "", false}, "10.1.0.0 / garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, RouteText(c.route));

  network::NetworkSettings settings;
  settings.IPv4IncludedRoutes = {{"10.51.0.0", "255.255.0.0", "", false}};
  // No included route is a default route, so the mode is split.
  auto split = MakeRoutingRules(settings, std::nullopt, "100.96.128.1", "");
  EXPECT_EQ("split", split.Mode);
  EXPECT_EQ((std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.0/8"}),
            split.ExcludedRoutes);
  // Match domains and DNS servers that were never set are written as null, not as empty lists.
  nlohmann::ordered_json j = split;
  EXPECT_EQ(R"({"mode":"split","matchDomains":null,"includedRoutes":["10.51.0.0/16"],"excludedRoutes":["192.168.0.0/16","10.0.0.0/8","172.16.0.0/12","127.0.0.0/8"],"dnsProxyIP":"100.96.128.1","primaryTunnelIP":"","dnsServers":null,"bypassLAN":true})",
            j.dump());

  // One default route is enough for full mode, even beside the narrower route that is still in the
  // settings from above.
  settings.IPv4IncludedRoutes.push_back({"0.0.0.0", "0.0.0.0", "", false});
  settings.DNSServers = {"100.96.128.1"};
  auto full = MakeRoutingRules(settings, std::vector<std::string>{"*.corp"}, "100.96.128.1", "100.90.128.10");
  EXPECT_EQ("full", full.Mode);
  EXPECT_EQ((std::vector<std::string>{"10.51.0.0/16", "0.0.0.0/0"}), full.IncludedRoutes);
  nlohmann::ordered_json k = full;
  EXPECT_EQ(R"(["*.corp"])", k["matchDomains"].dump());
  EXPECT_EQ(R"(["100.96.128.1"])", k["dnsServers"].dump());
}

TEST(Diagnose, ControllerCheckAgainstAServer) {
  auto ctx = Context::Background();
  // An empty endpoint is a warning about the configuration, not a failed connection.
  auto empty = checkController(ctx, "");
  EXPECT_EQ("warn", empty.Status);
  EXPECT_EQ("未配置控制面网关地址 (Endpoint 为空)", empty.Message);

  fakecontrol::FakeControlServer plain;
  ASSERT_TRUE(plain.Start());
  auto ok = checkController(ctx, plain.URL());
  EXPECT_EQ("pass", ok.Status) << ok.Message;
  // Any HTTP answer shows that the control server is reachable, so a 404 passes. The latency at
  // the end varies and is left out of the comparison.
  EXPECT_TRUE(ok.Message.starts_with("控制面连接与 TLS 证书验证正常，HTTP 状态码 404，时延 ")) << ok.Message;

  fakecontrol::ServerOptions tlsOptions;
  tlsOptions.tls = true;
  fakecontrol::FakeControlServer tls(tlsOptions);
  ASSERT_TRUE(tls.Start());
  auto selfSigned = checkController(ctx, tls.URL());
  // An untrusted certificate only warns, since the connection itself was made.
  EXPECT_EQ("warn", selfSigned.Status) << selfSigned.Message;
  EXPECT_TRUE(selfSigned.Message.starts_with("控制面物理链路连通，但 TLS 证书不受信/自签名: Head \"" + tls.URL()))
      << selfSigned.Message;

  // The address is kept before the stop, so the check goes to a port where nothing listens any
  // more.
  std::string gone = plain.URL();
  plain.Stop();
  auto down = checkController(ctx, gone);
  EXPECT_EQ("fail", down.Status);
  EXPECT_TRUE(down.Message.starts_with("无法连接控制面网关 (" + gone + "): Head \"" + gone)) << down.Message;

  // An endpoint without a scheme is tried over https.
  auto bare = checkController(ctx, gone.substr(std::string("http://").size()));
  EXPECT_TRUE(bare.Message.find("Head \"https://") != std::string::npos) << bare.Message;

  // The context is cancelled before the call, and the TLS server is still running, so the failure
  // comes from the cancellation and not from a missing listener.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto stopped = checkController(cancelled, tls.URL());
  EXPECT_EQ("fail", stopped.Status);
  EXPECT_NE(stopped.Message.find("context canceled"), std::string::npos) << stopped.Message;
}

TEST(Diagnose, GatewayCheckNeedsOnlyARoute) {
  auto item = checkGateway(Context::Background(), "");
  EXPECT_EQ("gateway", item.Key);
  EXPECT_EQ("本地互联网连通性", item.Name);
  // This machine may or may not have a route out; both outcomes carry their texts.
  if (item.Status == "pass") {
    EXPECT_TRUE(item.Message.starts_with("网络畅通，外网探测响应时延 ")) << item.Message;
  } else {
    EXPECT_EQ("fail", item.Status);
    // Connecting a UDP socket sends no packet; it fails when the system has no route to the
    // address.
    EXPECT_TRUE(item.Message.starts_with("外网连通失败: dial udp 1.1.1.1:53: ")) << item.Message;
  }
}

}  // namespace
}  // namespace norvan::client
