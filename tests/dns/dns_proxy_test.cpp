#include "dns/dns_proxy.h"

#include <gtest/gtest.h>

#include "dns_proxy_harness.h"
#include "util/dns_responder.h"

namespace norvan::dns {
namespace {

using namespace std::chrono_literals;
using namespace norvan::dns::testing;
using norvan::testing::DNSResponder;
using fakes::IP;

constexpr uint16_t kTypeMX = 15;

// Records, match domains and the JIT handler most tests share.
class DNSProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<DNSResponder>(DNSResponder::Behaviour{.v4 = {IP("192.0.2.1")}});
    local_ = std::make_unique<DNSResponder>(DNSResponder::Behaviour{.v4 = {IP("198.51.100.1")}});
  }
  void Start(std::vector<std::string> match = {"*.corp", "*.in-addr.arpa"}) {
    ASSERT_TRUE(h_.Make({upstream_->addr().ToString()}, std::move(match), {local_->addr().ToString()}));
    ASSERT_TRUE(h_.proxy->AddDNSRecord("app.corp", IP("10.1.0.5"), 7));
    ASSERT_TRUE(h_.proxy->AddDNSRecord("exit.corp", IP("10.2.0.1"), 0));
    h_.proxy->SetJITHandler([this](int site) {
      std::lock_guard lock(jitMu_);
      jitSites_.push_back(site);
      jitCv_.notify_all();
    });
  }
  // The reply to the host's next query, checked to come from the proxy address and port 53.
  std::optional<Reply> Ask(const Bytes& query, std::size_t index, std::chrono::milliseconds timeout = 5s) {
    h_.HostQueries(query);
    auto packet = h_.WaitToHost(index, timeout);
    if (!packet) return std::nullopt;
    EXPECT_EQ(IPAddr::FromV4Bytes(&(*packet)[12]), kProxyIP);
    EXPECT_EQ(IPAddr::FromV4Bytes(&(*packet)[16]), kHostIP);
    EXPECT_EQ(fakes::get16(*packet, 20), 53);
    EXPECT_EQ(fakes::get16(*packet, 22), kHostPort);
    EXPECT_EQ(fakes::get16(*packet, 26), fakes::IPv4TransportChecksum(*packet));
    return ParseReply(UDPPayload(*packet));
  }
  std::vector<int> JITSites(std::size_t atLeast) {
    std::unique_lock lock(jitMu_);
    jitCv_.wait_for(lock, 2s, [&] { return jitSites_.size() >= atLeast; });
    return jitSites_;
  }

  std::unique_ptr<DNSResponder> upstream_, local_;
  // Declared before the harness: JIT calls still running when a test ends write here until
  // the proxy, destroyed first, has waited for them.
  std::mutex jitMu_;
  std::condition_variable jitCv_;
  std::vector<int> jitSites_;
  ProxyHarness h_;
};

TEST_F(DNSProxyTest, LocalAnswersAndJIT) {
  Start();
  Bytes q = Query("App.Corp", kTypeA);
  auto r = Ask(q, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, fakes::get16(q, 0));
  EXPECT_TRUE(r->qr);
  EXPECT_TRUE(r->aa);
  EXPECT_EQ(r->rcode, 0);
  EXPECT_EQ(r->question, "App.Corp.");  // the owner name as asked
  EXPECT_EQ(r->answers, std::vector<std::string>{"A 300 10.1.0.5"});
  EXPECT_EQ(JITSites(1), std::vector<int>{7});

  // A name with only A records asked for AAAA: authoritative, empty, not forwarded.
  r = Ask(Query("app.corp", kTypeAAAA), 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aa);
  EXPECT_EQ(r->rcode, 0);
  EXPECT_TRUE(r->answers.empty());
  EXPECT_EQ(JITSites(2), (std::vector<int>{7, 7}));

  // An exit node alias (site 0) and a PTR answer never call the handler.
  r = Ask(Query("exit.corp", kTypeA), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answers, std::vector<std::string>{"A 300 10.2.0.1"});
  r = Ask(Query("5.0.1.10.in-addr.arpa", 12), 3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aa);
  EXPECT_EQ(r->answers, std::vector<std::string>{"PTR 300 app.corp."});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(JITSites(2), (std::vector<int>{7, 7}));
  EXPECT_EQ(upstream_->queries(), 0);
  EXPECT_EQ(local_->queries(), 0);
}

TEST_F(DNSProxyTest, ForwardingUpstreamAndToLocalServers) {
  Start();
  // MX of a matched name goes upstream; the upstream reply comes back as it was sent.
  Bytes mx = Query("app.corp", kTypeMX);
  auto r = Ask(mx, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, fakes::get16(mx, 0));
  EXPECT_FALSE(r->aa);
  EXPECT_EQ(upstream_->queries(), 1);

  // A matched name without a record goes upstream too.
  r = Ask(Query("nothing.corp", kTypeA), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answers, std::vector<std::string>{"A 60 192.0.2.1"});
  EXPECT_EQ(upstream_->queries(), 2);

  // Other names go to the local servers only, even when the store has them.
  ASSERT_TRUE(h_.proxy->AddDNSRecord("public.example", IP("10.3.0.1"), 1));
  r = Ask(Query("public.example", kTypeA), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answers, std::vector<std::string>{"A 60 198.51.100.1"});
  EXPECT_EQ(local_->queries(), 1);
  EXPECT_EQ(upstream_->queries(), 2);

  // Without local servers such a query gets no reply.
  h_.proxy->SetLocalDNS({});
  EXPECT_FALSE(Ask(Query("public.example", kTypeA), 3, 300ms));
  EXPECT_EQ(local_->queries(), 1);
}

TEST_F(DNSProxyTest, EmptyMatchListLooksEveryNameUpLocally) {
  Start({});
  auto r = Ask(Query("app.corp", kTypeA), 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aa);
  r = Ask(Query("public.example", kTypeA), 1);  // not in the store: upstream, not local
  ASSERT_TRUE(r);
  EXPECT_EQ(upstream_->queries(), 1);
  EXPECT_EQ(local_->queries(), 0);
}

TEST(DNSProxy, SecondUpstreamAnswersWhenTheFirstIsSilentAndAThirdIsNeverTried) {
  DNSResponder silent({.silent = true});
  DNSResponder second({.v4 = {IP("192.0.2.2")}});
  DNSResponder third({.v4 = {IP("192.0.2.3")}});
  ProxyHarness h;
  ASSERT_TRUE(h.Make({silent.addr().ToString(), second.addr().ToString(), third.addr().ToString()}, {}, {}));
  auto start = MonoClock::now();
  h.HostQueries(Query("nothing.corp", kTypeA));
  auto packet = h.WaitToHost(0, 5s);
  ASSERT_TRUE(packet);
  auto took = MonoClock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(ParseReply(UDPPayload(*packet))->answers, std::vector<std::string>{"A 60 192.0.2.2"});
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_EQ(second.queries(), 1);
  EXPECT_EQ(third.queries(), 0);
}

TEST_F(DNSProxyTest, OtherTrafficToTheProxyPassesAndStopReleasesTheAddress) {
  Start();
  const std::string_view payload = "x";
  h_.HostSends(fakes::IPv4Packet(6, kHostIP, kProxyIP, 50000, 53,
                                 std::span(reinterpret_cast<const uint8_t*>(payload.data()), 1)));
  auto tcp = h_.WaitToEngine(0);
  ASSERT_TRUE(tcp);
  EXPECT_EQ((*tcp)[9], 6);
  h_.HostSends(fakes::IPv4UDP(kHostIP, kProxyIP, 50000, 54, "x"));
  auto udp = h_.WaitToEngine(1);
  ASSERT_TRUE(udp);
  EXPECT_EQ(fakes::get16(*udp, 22), 54);

  h_.proxy->Stop();
  Bytes q = Query("app.corp", kTypeA);
  h_.HostQueries(q);
  auto after = h_.WaitToEngine(2);
  ASSERT_TRUE(after);  // the query now reaches the engine: nobody consumed it
  EXPECT_EQ(UDPPayload(*after), q);
  EXPECT_TRUE(h_.ToHost().empty());
}

TEST_F(DNSProxyTest, HostileQueriesGetNoReplyAndChangeNothing) {
  Start();
  Bytes good = Query("app.corp", kTypeA);
  Bytes noQuestion = good;
  noQuestion.resize(12);
  noQuestion[5] = 0;  // QDCOUNT 0
  Bytes countsLie = good;
  countsLie[5] = 9;  // nine questions promised, one present
  Bytes longName = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {  // 5 x 63-byte labels: past the 255-byte name limit
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.insert(longName.end(), {0, 0, 1, 0, 1});
  Bytes loop = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
  const Bytes cases[] = {{}, {0x12}, Bytes(11, 0xff), noQuestion, countsLie, longName, loop, Bytes(1300, 0xff)};
  for (const auto& q : cases) EXPECT_FALSE(h_.proxy->HandleQuery(q)) << q.size();
  // Through the whole path too: nothing reaches the host, nothing goes upstream.
  for (const auto& q : cases) h_.HostQueries(q);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h_.ToHost().empty());
  EXPECT_EQ(upstream_->queries(), 0);
  EXPECT_EQ(local_->queries(), 0);
  // The store still answers.
  auto r = Ask(good, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answers, std::vector<std::string>{"A 300 10.1.0.5"});
}

TEST(DNSProxy, TunnelModeSendsThroughTheEngineAndTakesOnlyItsReply) {
  ProxyHarness h;
  ASSERT_TRUE(h.Make({"10.9.0.53:53"}, {"*.corp"}, {}, /*tunnelDNS=*/true));
  Bytes q = Query("app.corp", kTypeMX);
  h.HostQueries(q);
  // The forwarded query leaves from the tunnel address towards the site's resolver.
  auto out = h.WaitToEngine(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(IPAddr::FromV4Bytes(&(*out)[12]), kHostIP);
  EXPECT_EQ(IPAddr::FromV4Bytes(&(*out)[16]), IP("10.9.0.53"));
  EXPECT_EQ(fakes::get16(*out, 22), 53);
  EXPECT_EQ(UDPPayload(*out), q);
  uint16_t port = fakes::get16(*out, 20);

  auto fromSite = [&](uint16_t dport, Bytes dns) {
    return fakes::IPv4UDP(IP("10.9.0.53"), kHostIP, 53, dport,
                          std::string_view(reinterpret_cast<const char*>(dns.data()), dns.size()));
  };
  Bytes answer = q;
  answer[2] |= 0x80;  // the response flag: a reply to exactly this question
  Bytes wrongId = answer;
  wrongId[0] ^= 0xff;
  // Traffic to the tunnel address on a port no query waits on passes to the host.
  h.SiteSends(fromSite(port + 1, answer));
  auto passed = h.WaitToHost(0);
  ASSERT_TRUE(passed);
  EXPECT_EQ(fakes::get16(*passed, 22), port + 1);
  // A reply that does not match the query is taken but not used; the matching one answers.
  h.SiteSends(fromSite(port, wrongId));
  h.SiteSends(fromSite(port, answer));
  auto reply = h.WaitToHost(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(IPAddr::FromV4Bytes(&(*reply)[12]), kProxyIP);
  EXPECT_EQ(UDPPayload(*reply), answer);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.ToHost().size(), 2u);  // neither site reply to the waiting port reached the host
  // Once answered, the port is free again: a late datagram to it passes to the host.
  h.SiteSends(fromSite(port, answer));
  ASSERT_TRUE(h.WaitToHost(2));
}

TEST(DNSProxy, ConstructionErrors) {
  auto md = device::NewMiddleDevice();
  struct Case {
    const char* subnet;
    std::vector<std::string> upstream;
    bool tunnelDNS;
    const char* tunnelIP;
    const char* want;
  } cases[] = {
      {"abc", {"1.1.1.1:53"}, false, "", "failed to pick DNS proxy IP from subnet: invalid subnet: invalid CIDR address: abc"},
      {"100.90.0.0/24", {}, false, "", "at least one upstream DNS server must be specified"},
      {"100.90.0.0/24", {"1.1.1.1:53"}, false, "bad", "failed to parse tunnel IP: ParseAddr(\"bad\"): unable to parse IP"},
      {"100.90.0.0/24", {"1.1.1.1:53"}, true, "", "tunnel IP is required when tunnelDNS is enabled"},
  };
  for (const auto& c : cases) {
    auto p = DNSProxy::NewDNSProxy(md, 1420, c.subnet, c.upstream, c.tunnelDNS, c.tunnelIP, {}, {});
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  auto ok = DNSProxy::NewDNSProxy(md, 1420, "100.90.0.0/24", {"1.1.1.1:53"}, false, "", {}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->GetProxyIP(), kProxyIP);
}

}  // namespace
}  // namespace norvan::dns
