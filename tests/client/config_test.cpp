// The settings of a tunnel session as a connection request of the API makes them, and their
// text in the log; the profiling endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include "api/http_client.h"
#include "api/types.h"
#include "client/client.h"
#include "client/pprof.h"
#include "logger/logger.h"

namespace norvan::client {
namespace {

using namespace std::chrono_literals;

// Only ID, Secret and Endpoint are given, so the values checked below are what a caller gets for
// fields it leaves out.
TEST(TunnelConfigFromRequest, FillsTheApiDefaults) {
  api::ConnectionRequest r;
  r.ID = "id";
  r.Secret = "secret";
  r.Endpoint = "https://control.example";
  TunnelConfig c = TunnelConfigFromRequest(r);
  EXPECT_EQ(1420, c.MTU);
  EXPECT_EQ("rurari0", c.InterfaceName);
  EXPECT_EQ("8.8.8.8", c.DNS);
  EXPECT_EQ(std::vector<std::string>{"8.8.8.8:53"}, c.UpstreamDNS);
  EXPECT_TRUE(c.Holepunch);
  EXPECT_FALSE(c.ForceRelay);
  EXPECT_EQ(Duration(3s), c.PingIntervalDuration);
  EXPECT_EQ(Duration(5s), c.PingTimeoutDuration);
  EXPECT_FALSE(c.EnableUAPI);
  EXPECT_FALSE(c.InitialFingerprint);
}

TEST(TunnelConfigFromRequest, TakesTheRequestsValues) {
  auto log = std::make_shared<logger::StringWriter>();
  // The fallback for a bad interval is reported only as a log line, so the output is captured
  // around the conversion. It is put back before the first check, so a failing ASSERT cannot leave
  // later tests writing into this buffer.
  logger::SetOutput(log);
  api::ConnectionRequest r;
  r.MTU = 1280;
  r.InterfaceName = "tun7";
  r.DNS = "10.0.0.53";
  r.UpstreamDNS = {"10.0.0.53:53"};
  r.ForceRelay = true;
  r.Holepunch = true;  // does not win over forceRelay
  r.PingInterval = "abc";
  // Compound durations are parsed: 1m30s is 60 + 30 = 90 seconds.
  r.PingTimeout = "1m30s";
  r.MatchDomains = {"*.corp"};
  r.Fingerprint = {{"os", "linux"}, {"cpus", 2}};
  TunnelConfig c = TunnelConfigFromRequest(r);
  logger::SetOutput(logger::StdoutWriter());
  EXPECT_EQ(1280, c.MTU);
  EXPECT_EQ("tun7", c.InterfaceName);
  // The request asks for both hole punching and a forced relay; the relay wins and switches hole
  // punching off.
  EXPECT_FALSE(c.Holepunch);
  EXPECT_TRUE(c.ForceRelay);
  EXPECT_EQ(Duration(3s), c.PingIntervalDuration);
  EXPECT_NE(std::string::npos, log->Text().find("Invalid PING_INTERVAL value: abc, using default 3 seconds"));
  EXPECT_EQ(Duration(90s), c.PingTimeoutDuration);
  EXPECT_EQ(std::vector<std::string>{"*.corp"}, c.MatchDomains);
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(c.InitialFingerprint);
  EXPECT_EQ("linux", c.InitialFingerprint->at("os"));
}

TEST(FormatTunnelConfig, RedactsTheSecrets) {
  TunnelConfig c;
  c.Endpoint = "https://control.example";
  c.ID = "client-1";
  c.Secret = "s3cret";
  c.UserToken = "tok";
  c.MTU = 1420;
  c.UpstreamDNS = std::vector<std::string>{"8.8.8.8:53", "1.1.1.1:53"};
  c.PingIntervalDuration = 3s;
  c.InitialPostures = Metadata{{"disk", true}};
  std::string text = FormatTunnelConfig(c);
  // The search is case-sensitive, so the field name UserToken does not count as a hit for the
  // value tok.
  EXPECT_EQ(std::string::npos, text.find("s3cret"));
  EXPECT_EQ(std::string::npos, text.find("tok"));
  // The whole text is compared, which fixes the order of the fields as well. Unset fields are
  // printed with their zero values (0s, 0, false, [] or nothing), and lists are separated by
  // spaces.
  EXPECT_EQ(
      "{Endpoint:https://control.example ID:client-1 Secret:***REDACTED*** UserToken:***REDACTED*** MTU:1420 DNS: "
      "UpstreamDNS:[8.8.8.8:53 1.1.1.1:53] PublicDNS:[] InterfaceName: MatchDomains:[] Holepunch:false "
      "ForceRelay:false PingIntervalDuration:3s PingTimeoutDuration:0s FileDescriptorTun:0 FileDescriptorUAPI:0 "
      "EnableUAPI:false OverrideDNS:false TunnelDNS:false NativeDNSManaged:false InitialFingerprint:map[] "
      "InitialPostures:map[disk:true] DisableRelay:false PreferLocalRoutes:false}",
      text);
}

}  // namespace
}  // namespace norvan::client

namespace norvan::client {
namespace {

TEST(ProfilingServer, ServesTheProcessSummaryStatusAndThreads) {
  // Port 0 lets the system pick a free port; Address() then tells the one to connect to.
  auto server = ProfilingServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  std::string where = "tcp:" + (*server)->Address();
  auto summary = api::testing::Do(where, "GET", "/debug/pprof/");
  ASSERT_EQ(200, summary.status);
  // With exceptions off, a body that is not JSON gives a discarded value, so the check below fails
  // and prints the body instead of throwing.
  auto j = nlohmann::json::parse(summary.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << summary.body;
  EXPECT_EQ(static_cast<int64_t>(::getpid()), j["pid"].get<int64_t>());
  EXPECT_GT(j["residentBytes"].get<int64_t>(), 0);
  // The server runs in the test's own process, so its threads count beside the one waiting here.
  EXPECT_GE(j["threads"].get<int64_t>(), 2);
  EXPECT_NE(std::string::npos, api::testing::Do(where, "GET", "/debug/pprof/status").body.find("VmRSS:"));
  EXPECT_FALSE(api::testing::Do(where, "GET", "/debug/pprof/threads").body.empty());
  // An unknown profile is a 404, while a known path asked with the wrong method is a 405.
  EXPECT_EQ(404, api::testing::Do(where, "GET", "/debug/pprof/heap").status);
  EXPECT_EQ(405, api::testing::Do(where, "POST", "/debug/pprof/").status);
}

}  // namespace
}  // namespace norvan::client
