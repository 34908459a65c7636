/*
 * Drives the peer manager through adds, updates, removals and endpoint switches and checks what
 * reaches the engine, the route record, the DNS records, the API status and the log. Most tests
 * use an engine that records each configuration text, so the lines and their order can be
 * compared; others run a real engine and look at its end state. The rule behind many expectations
 * is ownership: a range listed by several sites is carried by one peer at a time, and passes to
 * another claimant when its owner gives it up.
 */
#include "peers/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "api/api.h"
#include "client/site_status.h"
#include "base/base64.h"
#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "fakes/recording_ipc_device.h"
#include "logger/logger.h"
#include "peers/peer_ops.h"
#include "peers/recording_monitor.h"
#include "network/settings.h"
#include "tun/fake_device.h"
#include "wireguard/conn/fake_bind.h"
#include "wireguard/device/device.h"

namespace norvan::peers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Site n's public key: 32 bytes of value n, in Base64 and in hexadecimal.
std::string key(uint8_t n) {
  std::array<uint8_t, 32> k;
  k.fill(n);
  return Base64Encode(k);
}
std::string hex(uint8_t n) {
  std::array<uint8_t, 32> k;
  k.fill(n);
  return HexEncode(k);
}

SiteConfig site(int64_t id, std::vector<std::string> subnets, std::vector<Alias> aliases = {}) {
  SiteConfig s;
  s.SiteID = id;
  s.Name = "site-" + std::to_string(id);
  s.PublicKey = key(static_cast<uint8_t>(id));
  s.ServerIP = "100.89.0." + std::to_string(id) + "/24";
  s.ServerPort = 51820;
  s.Endpoint = "203.0.113." + std::to_string(id) + ":51820";
  s.RemoteSubnets = std::move(subnets);
  // Aliases stays unset when none are given, while RemoteSubnets is always set, even to an empty
  // list.
  if (!aliases.empty()) s.Aliases = std::move(aliases);
  return s;
}

// The allowed_ip values of a text, in order.
std::vector<std::string> allowedIPs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find("allowed_ip=", at)) != std::string::npos) {
    // 11 is the length of "allowed_ip=", so the next search starts behind this match. The line
    // replace_allowed_ips=true is not picked up, because an s stands before its equals sign. On a
    // last line without a newline the length is far too large and substr stops at the end of the
    // text.
    at += 11;
    out.push_back(text.substr(at, text.find('\n', at) - at));
  }
  return out;
}

// Recorded routes as "network/mask".
std::set<std::string> recordedRoutes() {
  // A set, so the comparison ignores the order in which routes were recorded.
  std::set<std::string> out;
  for (const auto& r : network::GetSettings().IPv4IncludedRoutes) out.insert(r.DestinationAddress + "/" + r.SubnetMask);
  return out;
}

using testing::RecordingMonitor;

class PeerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetOutput(log_);
    logger::SetLevel(logger::LogLevel::Debug);
    network::ClearNetworkSettings();
    auto proxy = dns::DNSProxy::NewDNSProxy(device::NewMiddleDevice(), 1420, "100.90.0.0/24", {"1.1.1.1:53"}, false,
                                            "", {}, {});
    ASSERT_TRUE(proxy) << proxy.error().message();
    dns_ = std::move(*proxy);
  }
  void TearDown() override {
    // Closed first, while the log and the record it may still use are in place. pm_ is null when
    // SetUp failed or when the test has already reset it.
    if (pm_) pm_->Close();
    logger::SetOutput(logger::StdoutWriter());
    network::ClearNetworkSettings();
  }

  // Creates the manager under test and keeps it in pm_, so that TearDown closes it. A test needs
  // to call it once, after it has chosen whether to force the relay and whether to attach the
  // recording monitor.
  PeerManager& make(bool forceRelay = false, bool withMonitor = false) {
    PeerManagerConfig c;
    c.device = engine_;
    c.dnsProxy = dns_;
    std::fill_n(c.privateKey.data(), 32, uint8_t{0xe0});
    c.localIP = "100.90.128.5";
    c.siteStatus = &siteStatus_;
    c.forceRelay = forceRelay;
    // Stands in for DNS. One name has an address, names starting with "unknown." fail, and
    // anything else comes back unchanged. The endpoint arrives with its port already added: a site
    // that says only site.example.com is looked up as site.example.com:51820.
    c.resolve = [](std::string_view ep, const std::vector<std::string>&) -> Result<std::string> {
      if (ep == "site.example.com:51820") return std::string("198.51.100.20:51820");
      if (ep.starts_with("unknown.")) return Failf("no IP addresses found for domain {}", ep);
      return std::string(ep);
    };
    // Hands out the fixture's own monitor, so a test can set its answers beforehand and read its
    // calls afterwards.
    if (withMonitor) c.newMonitor = [this](const MonitorParams&) { return monitor_; };
    pm_ = NewPeerManager(std::move(c));
    return *pm_;
  }

  std::vector<std::string> sets() { return engine_->Sets(); }
  // The texts sent since the last call.
  std::vector<std::string> newSets() {
    // seen_ counts the texts already handed out. Tests also call this and drop the result, to skip
    // the texts of their setup.
    auto all = engine_->Sets();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::optional<std::vector<IPAddr>> lookup(std::string_view name) { return dns_->Records().GetRecords(name, 1); }
  std::string log() { return log_->Text(); }
  // Waits (at most 5 s) until the log holds the text; rapid tests run on their own threads.
  bool waitForLog(std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<fakes::RecordingIpcDevice> engine_ = std::make_shared<fakes::RecordingIpcDevice>();
  std::shared_ptr<dns::DNSProxy> dns_;
  std::unique_ptr<api::API> api_ = api::API::NewAPIStub();
  // Refers to *api_, so it has to be declared after it.
  client::ApiSiteStatus siteStatus_{*api_};
  std::shared_ptr<RecordingMonitor> monitor_ = std::make_shared<RecordingMonitor>();
  std::shared_ptr<logger::StringWriter> log_ = std::make_shared<logger::StringWriter>();
  // Declared after the objects the manager points to, siteStatus_ among them, so that it is
  // destroyed before them.
  std::shared_ptr<PeerManager> pm_;
  std::size_t seen_ = 0;
};

// Only an IPv4 address without a prefix gets /32, and an IPv4-mapped one counts as IPv4. A text
// that has a prefix, is IPv6 or does not parse comes back as it was.
TEST(PeerHelpersTest, AddressTexts) {
  struct {
    std::string in, route;
  } routes[] = {{"100.89.1.1", "100.89.1.1/32"},
                {"100.89.1.1/24", "100.89.1.1/24"},
                {"::ffff:100.89.1.1", "::ffff:100.89.1.1/32"},
                {"2001:db8::1", "2001:db8::1"},
                {"not-an-ip", "not-an-ip"},
                {"", ""}};
  for (const auto& r : routes) EXPECT_EQ(normalizeServerRouteDestination(r.in), r.route) << r.in;

  SiteConfig s;
  s.ServerIP = "100.89.1.1/24";
  s.ServerPort = 51820;
  // The monitor listens one port above the server port, 51820 + 1, on the server address without
  // its prefix length.
  EXPECT_EQ(monitorAddress(s), "100.89.1.1:51821");
  s.ServerIP = "2001:db8::1/64";
  s.ServerPort = 65535;  // wraps
  // 65535 + 1 does not fit in 16 bits and gives 0. The IPv6 address is put in brackets to keep it
  // apart from the port.
  EXPECT_EQ(monitorAddress(s), "[2001:db8::1]:0");

  EXPECT_EQ(aliasRange("10.0.0.5"), "10.0.0.5/32");
  EXPECT_EQ(aliasRange("2001:db8::5"), "2001:db8::5/128");
  // aliasRange does not validate: text that is no address gets /32 and is refused later, when the
  // range is checked.
  EXPECT_EQ(aliasRange("bogus"), "bogus/32");

  s = site(1, {"10.1.0.0/16"}, {{"db.internal", "10.1.0.5"}, {"v6.internal", "fd00::5"}});
  // A site claims its subnets first and then its alias addresses. The server address is not among
  // the claims; it is added when the text is built.
  EXPECT_EQ(claimList(s), (std::vector<std::string>{"10.1.0.0/16", "10.1.0.5/32", "fd00::5/128"}));
}

TEST_F(PeerManagerTest, SiteWithoutKeyOnlyRegistersItsNames) {
  auto& pm = make();
  SiteConfig s = site(7, {"10.7.0.0/16"}, {{"a.internal", "10.7.0.1"}, {"b.internal", "10.7.0.2"}});
  s.PublicKey.clear();
  // Reports success although no peer is made: the names are registered, but nothing is stored,
  // routed or sent.
  ASSERT_TRUE(pm.AddPeer(s));
  EXPECT_EQ(lookup("a.internal")->size(), 1u);
  EXPECT_EQ(lookup("b.internal")->size(), 1u);
  EXPECT_FALSE(pm.GetPeer(7));
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(recordedRoutes().empty());
  EXPECT_THAT(log(), HasSubstr("Skip adding site 7 because no pub key"));
}

TEST_F(PeerManagerTest, AddPeerConfiguresPeerRoutesNamesAndStatus) {
  auto& pm = make();
  SiteConfig s = site(1, {"10.1.0.0/16", "10.2.0.0/16"}, {{"db.internal", "10.1.0.5"}});
  s.Endpoint = "site.example.com";
  ASSERT_TRUE(pm.AddPeer(s));

  ASSERT_EQ(sets().size(), 1u);
  // The server address comes first, cut from /24 to /32, then the subnets, then the alias address
  // as a /32. The keepalive is 0 because no interval has been set yet.
  EXPECT_EQ(sets()[0], "private_key=" + hex(0xe0) + "\npublic_key=" + hex(1) +
                           "\nallowed_ip=100.89.0.1/32\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n"
                           "allowed_ip=10.1.0.5/32\nendpoint=198.51.100.20:51820\npersistent_keepalive_interval=0\n");
  EXPECT_EQ(recordedRoutes(), (std::set<std::string>{"10.1.0.0/255.255.0.0", "10.2.0.0/255.255.0.0"}));
  EXPECT_EQ(lookup("db.internal")->at(0).ToString(), "10.1.0.5");
  auto stored = pm.GetPeer(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AllowedIps, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "10.1.0.5/32"}));
  auto status = api_->GetStatus();
  ASSERT_EQ(status.PeerStatuses.size(), 1u);
  EXPECT_EQ(status.PeerStatuses.begin()->second.Name, "site-1");
}

// Two sites offer the same subnet: the first carries it; removing it promotes the second,
// which is reconfigured with the range, and the route stays while the second lists it.
TEST_F(PeerManagerTest, SharedSubnetOwnershipAndPromotion) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  ASSERT_TRUE(pm.AddPeer(site(2, {"10.1.0.0/16", "10.9.0.0/16"})));
  auto s = newSets();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(allowedIPs(s[0]), (std::vector<std::string>{"100.89.0.1/32", "10.1.0.0/16"}));
  EXPECT_EQ(allowedIPs(s[1]), (std::vector<std::string>{"100.89.0.2/32", "10.9.0.0/16"}));

  ASSERT_TRUE(pm.RemovePeer(1));
  s = newSets();
  // Two texts, in this order: the old owner is removed before its range is given to the next
  // claimant, so the range is not asked for on two peers at once.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "public_key=" + hex(1) + "\nremove=true\n");
  EXPECT_THAT(s[1], HasSubstr("public_key=" + hex(2)));
  EXPECT_EQ(allowedIPs(s[1]), (std::vector<std::string>{"100.89.0.2/32", "10.1.0.0/16", "10.9.0.0/16"}));
  EXPECT_THAT(log(), HasSubstr("Promoted peer 2 to owner of IP 10.1.0.0/16"));
  EXPECT_TRUE(recordedRoutes().contains("10.1.0.0/255.255.0.0"));
  EXPECT_FALSE(pm.GetPeer(1));

  // A third claimant arriving now only claims.
  ASSERT_TRUE(pm.AddPeer(site(3, {"10.1.0.0/16"})));
  EXPECT_EQ(allowedIPs(newSets().at(0)), (std::vector<std::string>{"100.89.0.3/32"}));

  ASSERT_TRUE(pm.RemovePeer(2));
  // Site 3 became the owner when site 2 left, so the shared route goes only with this last
  // removal.
  ASSERT_TRUE(pm.RemovePeer(3));
  EXPECT_TRUE(recordedRoutes().empty());
}

TEST_F(PeerManagerTest, RemovePeerDropsUnsharedRoutesAndNames) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16", "10.5.0.0/16"}, {{"db.internal", "10.1.0.5"}})));
  ASSERT_TRUE(pm.AddPeer(site(2, {"10.5.0.0/16"})));
  ASSERT_TRUE(pm.RemovePeer(1));
  EXPECT_EQ(recordedRoutes(), (std::set<std::string>{"10.5.0.0/255.255.0.0"}));
  EXPECT_FALSE(lookup("db.internal"));
  EXPECT_TRUE(api_->GetStatus().PeerStatuses.size() == 1);

  auto err = pm.RemovePeer(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "peer with site ID 1 not found");
}

TEST_F(PeerManagerTest, RemovePeerKeepsEverythingWhenTheEngineRefuses) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"}, {{"db.internal", "10.1.0.5"}})));
  // From here on the engine refuses texts. The removal has to ask the engine before it touches
  // names, routes or its own table, so that the table still describes the peer the engine holds.
  engine_->FailWith(Error("device closed"));
  auto err = pm.RemovePeer(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "failed to remove WireGuard peer: device closed");
  EXPECT_TRUE(pm.GetPeer(1));
  EXPECT_TRUE(lookup("db.internal"));
  EXPECT_FALSE(recordedRoutes().empty());
}

// A site the engine refuses is not stored and must not keep a shared range from the sites
// that come after it.
TEST_F(PeerManagerTest, RefusedSiteLeavesNoClaims) {
  auto& pm = make();
  SiteConfig bad = site(1, {"10.1.0.0/16"});
  bad.PublicKey = "not base64!";
  auto err = pm.AddPeer(bad);
  ASSERT_FALSE(err);
  // The decoder stops at the space of "not base64!", which is byte 3 counted from 0.
  EXPECT_EQ(err.error().message(), "invalid configuration for site 1: illegal base64 data at input byte 3");
  EXPECT_FALSE(pm.GetPeer(1));

  SiteConfig unresolvable = site(3, {"10.1.0.0/16"});
  // Fails in the resolver instead of the key decoder; the range has to be free again after either
  // failure.
  unresolvable.Endpoint = "unknown.example.com";
  err = pm.AddPeer(unresolvable);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "failed to resolve endpoint for site 3: no IP addresses found for domain unknown.example.com:51820");

  ASSERT_TRUE(pm.AddPeer(site(2, {"10.1.0.0/16"})));
  // Site 2 gets the shared range straight away, which it would not if one of the refused sites
  // still held a claim.
  EXPECT_EQ(allowedIPs(sets().back()), (std::vector<std::string>{"100.89.0.2/32", "10.1.0.0/16"}));
}

TEST_F(PeerManagerTest, SubnetOperations) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  ASSERT_TRUE(pm.AddPeer(site(2, {})));
  newSets();

  // Owned on arrival: the range goes to the peer at once.
  ASSERT_TRUE(pm.AddRemoteSubnet(2, "10.2.0.0/16"));
  // update_only=true makes the engine change an existing peer and never create one, and the range
  // is added to those the peer already has.
  EXPECT_EQ(newSets(), (std::vector<std::string>{"public_key=" + hex(2) + "\nupdate_only=true\nallowed_ip=10.2.0.0/16\n"}));
  // Already listed: nothing.
  ASSERT_TRUE(pm.AddRemoteSubnet(2, "10.2.0.0/16"));
  // Claimed by site 1 already: only a claim and a route.
  ASSERT_TRUE(pm.AddRemoteSubnet(2, "10.1.0.0/16"));
  EXPECT_TRUE(newSets().empty());
  EXPECT_EQ(pm.GetPeer(2)->RemoteSubnets, (std::vector<std::string>{"10.2.0.0/16", "10.1.0.0/16"}));

  // Removing an owned subnet replaces the list, server address first; site 1 takes over.
  ASSERT_TRUE(pm.RemoveRemoteSubnet(1, "10.1.0.0/16"));
  // The removed range is not named in the text. replace_allowed_ips=true empties the peer's list,
  // and what the peer keeps is sent again, so without the server address in the text the peer
  // would lose it.
  EXPECT_EQ(newSets(),
            (std::vector<std::string>{
                "public_key=" + hex(1) + "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=100.89.0.1/32\n",
                "public_key=" + hex(2) + "\nupdate_only=true\nallowed_ip=10.1.0.0/16\n"}));
  EXPECT_THAT(log(), HasSubstr("Promoted peer 2 to owner of IP 10.1.0.0/16"));
  EXPECT_TRUE(recordedRoutes().contains("10.1.0.0/255.255.0.0"));  // site 2 still lists it

  ASSERT_TRUE(pm.RemoveRemoteSubnet(2, "10.1.0.0/16"));
  // Site 2 was the last to list the subnet, so now the route goes as well.
  EXPECT_FALSE(recordedRoutes().contains("10.1.0.0/255.255.0.0"));
  EXPECT_EQ(pm.GetPeer(2)->AllowedIps, (std::vector<std::string>{"10.2.0.0/16"}));

  // Each of the four operations fails with the same message when the site is not stored.
  for (auto st : {pm.AddRemoteSubnet(9, "10.0.0.0/8"), pm.RemoveRemoteSubnet(9, "10.0.0.0/8"),
                  pm.AddAlias(9, "x", "10.0.0.1"), pm.RemoveAlias(9, "x")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "peer with site ID 9 not found");
  }
}

TEST_F(PeerManagerTest, AliasOperations) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {})));
  newSets();
  ASSERT_TRUE(pm.AddAlias(1, "db.internal", "10.1.0.5"));
  ASSERT_TRUE(pm.AddAlias(1, "db2.internal", "10.1.0.5"));  // same address: one claim
  ASSERT_TRUE(pm.AddAlias(1, "v6.internal", "fd00::5"));
  // Three aliases give two texts: the second shares the address of the first, and the range is
  // already on the peer.
  EXPECT_EQ(newSets(), (std::vector<std::string>{
                           "public_key=" + hex(1) + "\nupdate_only=true\nallowed_ip=10.1.0.5/32\n",
                           "public_key=" + hex(1) + "\nupdate_only=true\nallowed_ip=fd00::5/128\n"}));
  EXPECT_TRUE(lookup("db.internal"));

  // Another alias keeps the address: the range stays.
  ASSERT_TRUE(pm.RemoveAlias(1, "db.internal"));
  EXPECT_FALSE(lookup("db.internal"));
  EXPECT_TRUE(lookup("db2.internal"));
  EXPECT_TRUE(newSets().empty());

  ASSERT_TRUE(pm.RemoveAlias(1, "db2.internal"));
  EXPECT_EQ(newSets(), (std::vector<std::string>{"public_key=" + hex(1) +
                                                 "\nupdate_only=true\nreplace_allowed_ips=true\n"
                                                 "allowed_ip=100.89.0.1/32\nallowed_ip=fd00::5/128\n"}));
  // Removing an unknown alias of a known site succeeds and sends nothing.
  ASSERT_TRUE(pm.RemoveAlias(1, "nothing.internal"));
  EXPECT_TRUE(newSets().empty());

  // One name with two addresses: both go.
  ASSERT_TRUE(pm.AddAlias(1, "api.internal", "10.1.0.7"));
  ASSERT_TRUE(pm.AddAlias(1, "api.internal", "10.1.0.8"));
  ASSERT_TRUE(pm.RemoveAlias(1, "api.internal"));
  EXPECT_FALSE(lookup("api.internal"));
  EXPECT_EQ(pm.GetPeer(1)->AllowedIps, (std::vector<std::string>{"fd00::5/128"}));
}

TEST_F(PeerManagerTest, UpdatePeerMovesClaimsRoutesAndKey) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16", "10.5.0.0/16"}, {{"old.internal", "10.1.0.9"}})));
  ASSERT_TRUE(pm.AddPeer(site(2, {"10.5.0.0/16"})));
  newSets();

  SiteConfig next = site(1, {"10.1.0.0/16", "10.6.0.0/16"}, {{"new.internal", "10.1.0.10"}});
  next.PublicKey = key(11);
  ASSERT_TRUE(pm.UpdatePeer(next));
  // The engine knows a peer by its public key, so a changed key means a new peer. The old one has
  // to be removed explicitly, or it would stay in the engine beside the new one.
  auto s = newSets();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "public_key=" + hex(1) + "\nremove=true\n");  // the old key first
  EXPECT_THAT(s[1], HasSubstr("public_key=" + hex(11)));
  EXPECT_EQ(allowedIPs(s[1]), (std::vector<std::string>{"100.89.0.1/32", "10.1.0.0/16", "10.6.0.0/16", "10.1.0.10/32"}));
  EXPECT_EQ(allowedIPs(s[2]), (std::vector<std::string>{"100.89.0.2/32", "10.5.0.0/16"}));  // promoted
  EXPECT_FALSE(lookup("old.internal"));
  EXPECT_TRUE(lookup("new.internal"));
  EXPECT_EQ(recordedRoutes(),
            (std::set<std::string>{"10.1.0.0/255.255.0.0", "10.5.0.0/255.255.0.0", "10.6.0.0/255.255.0.0"}));

  // An explicit empty list drops every subnet and its route.
  next.RemoteSubnets = std::vector<std::string>{};
  ASSERT_TRUE(pm.UpdatePeer(next));
  EXPECT_EQ(recordedRoutes(), (std::set<std::string>{"10.5.0.0/255.255.0.0"}));
  // Only the alias address is left as a claim, since the update still carries the alias list.
  EXPECT_EQ(pm.GetPeer(1)->AllowedIps, (std::vector<std::string>{"10.1.0.10/32"}));

  auto err = pm.UpdatePeer(site(9, {}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "peer with site ID 9 not found");
}

// A refused update leaves the table and the ownership as they were.
TEST_F(PeerManagerTest, RefusedUpdateKeepsOwnership) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  ASSERT_TRUE(pm.AddPeer(site(2, {"10.1.0.0/16"})));
  SiteConfig next = site(1, {"10.3.0.0/16"});
  next.Endpoint = "unknown.example.com";
  // The new endpoint does not resolve, so the update fails although its subnet list is valid.
  ASSERT_FALSE(pm.UpdatePeer(next));
  EXPECT_EQ(pm.GetPeer(1)->RemoteSubnets, (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_THAT(log(), Not(HasSubstr("Promoted peer")));

  // Site 1 still owns the range: removing it promotes site 2.
  ASSERT_TRUE(pm.RemovePeer(1));
  EXPECT_EQ(allowedIPs(sets().back()), (std::vector<std::string>{"100.89.0.2/32", "10.1.0.0/16"}));
}

TEST_F(PeerManagerTest, ReAddingASiteReleasesWhatItNoLongerOffers) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16", "10.2.0.0/16"}, {{"old.internal", "10.1.0.9"}})));
  ASSERT_TRUE(pm.AddPeer(site(2, {"10.2.0.0/16"})));
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  EXPECT_EQ(allowedIPs(sets().back()), (std::vector<std::string>{"100.89.0.2/32", "10.2.0.0/16"}));
  EXPECT_FALSE(lookup("old.internal"));
  ASSERT_TRUE(pm.RemovePeer(1));
  ASSERT_TRUE(pm.RemovePeer(2));
  // A claim counted twice by the second add would leave a route behind here.
  EXPECT_TRUE(recordedRoutes().empty());
}

TEST_F(PeerManagerTest, EndpointSwitches) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  newSets();
  // The opening shared by the texts that switch an endpoint: they change nothing else on the peer,
  // so its ranges stay.
  const std::string prefix = "public_key=" + hex(1) + "\nupdate_only=true\nendpoint=";

  // Port 0 asks for the default relay port, which shows below as 21820.
  pm.RelayPeer(1, "198.51.100.4", 0);
  pm.RelayPeer(1, "2001:db8::4", 443);
  ASSERT_TRUE(pm.UnRelayPeer(1, "203.0.113.50:51820"));
  EXPECT_EQ(newSets(), (std::vector<std::string>{prefix + "198.51.100.4:21820", prefix + "[2001:db8::4]:443",
                                                 prefix + "203.0.113.50:51820"}));
  // The stored relay endpoint is the bare host without port 443 and without brackets.
  EXPECT_EQ(pm.GetPeer(1)->RelayEndpoint, "2001:db8::4");
  EXPECT_EQ(pm.GetPeer(1)->Endpoint, "203.0.113.50:51820");

  // On a LAN endpoint relay and unrelay requests are ignored.
  pm.LocalPeer(1, "192.168.1.9:51820");
  EXPECT_EQ(pm.GetPeer(1)->ActiveLocalEndpoint, "192.168.1.9:51820");
  pm.RelayPeer(1, "198.51.100.4", 0);
  ASSERT_TRUE(pm.UnRelayPeer(1, "203.0.113.60:51820"));
  // One text only: neither the relay nor the unrelay request reached the engine.
  EXPECT_EQ(newSets(), (std::vector<std::string>{prefix + "192.168.1.9:51820"}));
  EXPECT_THAT(log(), HasSubstr("Ignoring relay request for site 1: local connection is active"));
  EXPECT_TRUE(api_->GetStatus().PeerStatuses.at(1).IsLocal);

  // An update keeps the LAN endpoint; a refresh of the peer then uses it unresolved.
  SiteConfig refreshed = *pm.GetPeer(1);
  refreshed.Endpoint = "unknown.example.com";
  ASSERT_TRUE(pm.UpdatePeer(refreshed));
  EXPECT_THAT(newSets().at(0), HasSubstr("endpoint=192.168.1.9:51820\n"));

  // Falling back resolves the public endpoint again.
  pm.UnLocalPeer(1);
  EXPECT_THAT(log(), HasSubstr("Failed to resolve fallback endpoint for peer 1: no IP addresses found for domain "
                               "unknown.example.com:51820"));
  EXPECT_TRUE(newSets().empty());
  refreshed.Endpoint = "site.example.com";
  ASSERT_TRUE(pm.UpdatePeer(refreshed));
  newSets();
  pm.LocalPeer(1, "192.168.1.9:51820");
  pm.UnLocalPeer(1);
  EXPECT_EQ(newSets(), (std::vector<std::string>{prefix + "192.168.1.9:51820", prefix + "198.51.100.20:51820"}));
  EXPECT_EQ(pm.GetPeer(1)->ActiveLocalEndpoint, "");
  EXPECT_FALSE(api_->GetStatus().PeerStatuses.at(1).IsLocal);

  // Unknown sites are logged, and unrelay still reports success.
  pm.RelayPeer(9, "198.51.100.4", 0);
  EXPECT_TRUE(pm.UnRelayPeer(9, "x"));
  pm.LocalPeer(9, "x");
  pm.UnLocalPeer(9);
  EXPECT_TRUE(newSets().empty());
  EXPECT_THAT(log(), HasSubstr("Cannot handle failover: peer with site ID 9 not found"));
  EXPECT_THAT(log(), HasSubstr("Cannot switch to local connection: peer with site ID 9 not found"));
  EXPECT_THAT(log(), HasSubstr("Cannot fall back from local connection: peer with site ID 9 not found"));

  engine_->FailWith(Error("boom"));
  // The engine's refusal comes back from UnRelayPeer as an error and is logged as well; for
  // RelayPeer below the test looks only in the log.
  auto err = pm.UnRelayPeer(1, "203.0.113.70:51820");
  ASSERT_FALSE(err);
  EXPECT_THAT(log(), HasSubstr("Failed to switch peer 1 to direct connection: boom"));
  pm.RelayPeer(1, "198.51.100.4", 0);
  EXPECT_THAT(log(), HasSubstr("Failed to configure WireGuard device: boom\n"));
}

// A site switched to a relay keeps the relay's port when it is configured afresh: promoted to
// a shared range, or updated by the server while the same relay carries it.
TEST_F(PeerManagerTest, ARelayedSiteReconfiguredKeepsTheRelayPort) {
  // Needs the monitor, since a site is configured with its relay endpoint when the monitor knows
  // it as relayed.
  auto& pm = make(false, /*withMonitor=*/true);
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  ASSERT_TRUE(pm.AddPeer(site(2, {"10.1.0.0/16"})));
  pm.RelayPeer(2, "198.51.100.4", 21820);
  newSets();

  ASSERT_TRUE(pm.RemovePeer(1));
  auto s = newSets();
  ASSERT_EQ(s.size(), 2u);
  // Promotion sends site 2's whole configuration again. The stored relay endpoint is only a host,
  // so the port has to be remembered apart from it; otherwise the text would carry the default
  // 51820.
  EXPECT_THAT(s[1], HasSubstr("endpoint=198.51.100.4:21820\n")) << "the promoted site left the relay";

  // A copy of the stored record still names the same relay host, which is why the remembered port
  // applies.
  SiteConfig update = *pm.GetPeer(2);
  update.RemoteSubnets = std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"};
  ASSERT_TRUE(pm.UpdatePeer(update));
  EXPECT_THAT(newSets().at(0), HasSubstr("endpoint=198.51.100.4:21820\n"));

  // A relay the server names anew comes with its own port (or the WireGuard default).
  update.RelayEndpoint = "198.51.100.9";
  ASSERT_TRUE(pm.UpdatePeer(update));
  EXPECT_THAT(newSets().at(0), HasSubstr("endpoint=198.51.100.9:51820\n"));
}

TEST_F(PeerManagerTest, KeepaliveUpdates) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {})));
  ASSERT_TRUE(pm.AddPeer(site(2, {})));
  newSets();
  // The result maps site ids to errors, so empty means that every peer took the new interval.
  EXPECT_TRUE(pm.UpdateAllPeersPersistentKeepalive(5).empty());
  EXPECT_EQ(newSets(),
            (std::vector<std::string>{"public_key=" + hex(1) + "\nupdate_only=true\npersistent_keepalive_interval=5\n",
                                      "public_key=" + hex(2) + "\nupdate_only=true\npersistent_keepalive_interval=5\n"}));
  ASSERT_TRUE(pm.AddPeer(site(3, {})));
  // The interval is remembered: a site added later starts with 5 instead of 0.
  EXPECT_THAT(newSets().at(0), HasSubstr("persistent_keepalive_interval=5\n"));

  engine_->FailWith(Error("boom"));
  auto failures = pm.UpdateAllPeersPersistentKeepalive(0);
  // A refusal for one peer does not stop the loop; each of the three sites has its own entry.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures.at(2).message(), "failed to update persistent keepalive for WireGuard peer: boom");
}

TEST_F(PeerManagerTest, MonitorSeesSitesAndDecidesTheirPath) {
  auto& pm = make(/*forceRelay=*/false, /*withMonitor=*/true);
  EXPECT_EQ(pm.GetPeerMonitor(), monitor_);
  // The answers of the monitor decide each path: site 1 works directly, site 2 has a LAN endpoint
  // that works, site 3 has nothing, and site 4 counts as relayed from the start. They have to be
  // set before AddPeer, which begins the tests.
  monitor_->directWorks.insert(1);
  monitor_->workingLocal[2] = "192.168.1.2:51820";
  monitor_->relayed.insert(4);

  ASSERT_TRUE(pm.AddPeer(site(1, {})));
  SiteConfig lan = site(2, {});
  lan.LocalEndpoints = {"192.168.1.2:51820"};
  ASSERT_TRUE(pm.AddPeer(lan));
  ASSERT_TRUE(pm.AddPeer(site(3, {})));
  SiteConfig relayed = site(4, {});
  relayed.RelayEndpoint = "198.51.100.4:21820";
  ASSERT_TRUE(pm.AddPeer(relayed));
  pm.Start();
  // The rapid tests run on their own threads and may still be busy when AddPeer returns, so the
  // log is awaited before anything is closed or compared.
  EXPECT_TRUE(waitForLog("Rapid test passed for site 1, using direct connection"));
  EXPECT_TRUE(waitForLog("Switched peer 2 to local connection at 192.168.1.2:51820"));
  EXPECT_TRUE(waitForLog("Rapid test failed for site 3, requesting relay"));
  EXPECT_TRUE(waitForLog("Rapid test failed for site 4, requesting relay"));
  pm.Close();

  EXPECT_TRUE(monitor_->Called("AddPeer 1 100.89.0.1:51821 203.0.113.1:51820 0"));
  EXPECT_TRUE(monitor_->Called("Start"));
  EXPECT_TRUE(monitor_->Called("Close"));
  EXPECT_THAT(log(), HasSubstr("Started monitoring for site 1 at 100.89.0.1:51821"));
  EXPECT_THAT(log(), HasSubstr("Rapid test: local connection viable for site 2, switching to 192.168.1.2:51820"));
  EXPECT_EQ(pm.GetPeer(2)->ActiveLocalEndpoint, "192.168.1.2:51820");
  EXPECT_TRUE(monitor_->Called("RequestRelay 3"));
  EXPECT_FALSE(monitor_->Called("RequestRelay 1"));
  // A site the monitor knows as relayed is configured with its relay endpoint.
  bool sawRelay = false;
  // Searches all texts, because the switch of site 2 on another thread can fall anywhere between
  // the adds.
  for (const auto& s : sets()) sawRelay |= s.find("endpoint=198.51.100.4:21820\n") != std::string::npos;
  EXPECT_TRUE(sawRelay);
  // Close lets go of the monitor, so the manager no longer hands it out.
  EXPECT_EQ(pm.GetPeerMonitor(), nullptr);
}

TEST_F(PeerManagerTest, MonitorCallbacksAndForwarders) {
  auto& pm = make(/*forceRelay=*/true, /*withMonitor=*/true);
  EXPECT_TRUE(monitor_->Called("SetForceRelay true"));
  ASSERT_TRUE(pm.AddPeer(site(1, {})));
  // With the relay forced no path is tried; the request goes out at once.
  EXPECT_TRUE(waitForLog("Rapid test: ForceRelay is enabled for site 1, requesting relay immediately"));

  // The monitor's LAN callbacks reach LocalPeer and UnLocalPeer.
  monitor_->onSwitch(1, "192.168.1.9:51820");
  EXPECT_EQ(pm.GetPeer(1)->ActiveLocalEndpoint, "192.168.1.9:51820");
  monitor_->onFallback(1);
  EXPECT_EQ(pm.GetPeer(1)->ActiveLocalEndpoint, "");
  // Falling back from the LAN endpoint leads to the direct one, so the monitor is told that the
  // site is not relayed.
  EXPECT_TRUE(monitor_->Called("MarkPeerRelayed 1 false"));

  pm.RelayPeer(1, "198.51.100.4", 0);
  EXPECT_TRUE(monitor_->Called("MarkPeerRelayed 1 true"));
  pm.SetExitNode("100.64.0.1", "100.64.0.2");
  pm.ClearExitNode();
  pm.SetPublicDNS({"9.9.9.9"});
  SiteConfig moved = site(1, {});
  // Only the endpoint differs from the stored site, and the monitor has to hear of it for its hole
  // punching.
  moved.Endpoint = "203.0.113.99:51820";
  ASSERT_TRUE(pm.UpdatePeer(moved));
  ASSERT_TRUE(pm.RemovePeer(1));
  pm.Close();

  // Checks that each call was made, not the order in which they came.
  for (std::string call : {"SetExitNode 100.64.0.1 100.64.0.2", "ClearExitNode", "SetPublicDNS 1",
                           "UpdateHolepunchEndpoint 1 203.0.113.99:51820", "UpdatePeerEndpoint 1 100.89.0.1:51821",
                           "RemovePeer 1", "RequestRelay 1"}) {
    EXPECT_TRUE(monitor_->Called(call)) << call;
  }
}

// Against the real engine: the ownership rules leave each range on exactly one peer, and
// hostile site records are refused without leaving anything behind.
TEST_F(PeerManagerTest, RealEngineEndState) {
  // The tunnel device, the network and the bind are declared before the engine that borrows them,
  // so they outlive it at the end of the test.
  tun::FakeDevice tun("fake0");
  wg::conn::FakeNetwork net;
  wg::conn::FakeBind bind(net, *AddrPort::Parse("192.0.2.1:51820"));
  std::shared_ptr<wg::device::Device> engine =
      wg::device::Device::Create(tun, bind, logger::WireGuardLogger("wireguard: "), {.cryptoHelpers = 1});
  PeerManagerConfig c;
  c.device = engine;
  c.dnsProxy = dns_;
  std::fill_n(c.privateKey.data(), 32, uint8_t{0xe0});
  c.localIP = "100.90.128.5";
  // pm refers to the object held by pm_, so it must not be used after the reset below.
  PeerManager& pm = *(pm_ = NewPeerManager(std::move(c)));

  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  ASSERT_TRUE(pm.AddPeer(site(2, {"10.1.0.0/16", "10.2.0.0/16"})));
  // A prefix that is too long, a text that is no range, and a bad range behind a valid one. The
  // last shows that a site is refused whole instead of being added with its valid part.
  for (auto bad : {std::vector<std::string>{"10.0.0.0/99"}, std::vector<std::string>{"not a cidr"},
                   std::vector<std::string>{"10.1.0.0/16", "::/-1"}}) {
    EXPECT_FALSE(pm.AddPeer(site(3, bad)));
  }
  EXPECT_FALSE(pm.GetPeer(3));
  ASSERT_TRUE(pm.RemovePeer(1));

  // Reads the state back from the engine, so the checks below see what it really holds and not
  // what was sent to it.
  auto get = engine->IpcGet();
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_THAT(*get, Not(HasSubstr("public_key=" + hex(1))));
  EXPECT_THAT(*get, Not(HasSubstr("public_key=" + hex(3))));
  EXPECT_THAT(*get, HasSubstr("public_key=" + hex(2)));
  EXPECT_THAT(*get, HasSubstr("allowed_ip=10.1.0.0/16\n"));
  EXPECT_THAT(*get, HasSubstr("allowed_ip=10.2.0.0/16\n"));
  pm_.reset();  // the engine must go before the tunnel device and the bind it borrows
  engine->Close();
}

TEST_F(PeerManagerTest, InvalidRangesAreRefusedBeforeAnythingChanges) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {})));
  newSets();
  auto st = pm.AddRemoteSubnet(1, "10.0.0.0/99");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(invalid configuration for site 1: invalid allowed_ip "10.0.0.0/99")");
  // "bogus" becomes "bogus/32" on its way to the range check, which is why the message shows a
  // prefix nobody entered.
  st = pm.AddAlias(1, "x.internal", "bogus");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(invalid configuration for site 1: invalid allowed_ip "bogus/32")");
  EXPECT_TRUE(newSets().empty());
  EXPECT_TRUE(pm.GetPeer(1)->RemoteSubnets->empty());
  // The refused alias was the first of this site, and the list is still unset rather than empty.
  EXPECT_FALSE(pm.GetPeer(1)->Aliases);
}

// Whether every line of a configuration text is one the daemon writes, with a value that
// parses as what its key claims; the first line that is not, or empty.
std::string foreignLine(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline runs to the end of the text, and at is then set to the size to
    // end the loop.
    auto eol = text.find('\n', at);
    std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at = eol == std::string::npos ? text.size() : eol + 1;
    auto eq = line.find('=');
    // Without an equals sign the whole line is taken as the key and the value stays empty.
    std::string k = line.substr(0, eq), v = eq == std::string::npos ? "" : line.substr(eq + 1);
    // Stays false for a key that none of the branches knows.
    bool ok = false;
    if (k == "private_key" || k == "public_key") {
      // A key is 32 bytes, so 64 lower-case hexadecimal digits.
      ok = v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string::npos;
    } else if (k == "allowed_ip") {
      ok = Prefix::Parse(v).has_value();
    } else if (k == "endpoint") {
      ok = AddrPort::Parse(v).has_value();
    } else if (k == "persistent_keepalive_interval") {
      ok = !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
    } else if (k == "update_only" || k == "remove" || k == "replace_allowed_ips") {
      ok = v == "true";
    }
    // Cut to 80 characters, because one of the test values is 100000 characters long and would
    // flood the failure message.
    if (!ok) return line.substr(0, 80);
  }
  return {};
}

// Values from the server are checked before they reach a text: a newline in any of them
// cannot add a line, and a site with a value that does not parse is refused whole, naming
// the site, while the sites already there stay as they were.
TEST_F(PeerManagerTest, HostileValuesNeverReachTheEngine) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"})));
  // A newline and a complete allowed_ip line: pasted unchecked into a text, it would give the peer
  // every IPv4 address.
  const std::string inject = "\nallowed_ip=0.0.0.0/0";
  // Starts from a valid site 2 and lets the caller spoil one field, so a refusal can only come
  // from that field.
  auto hostile = [&](const std::function<void(SiteConfig&)>& change) {
    SiteConfig s = site(2, {"10.2.0.0/16"}, {{"two.internal", "10.2.0.9"}});
    change(s);
    return s;
  };
  // Some values carry the extra line and others are wrong in themselves: the port 5182a is not a
  // number, and the key "AAAA" is valid Base64 but decodes to 3 bytes instead of 32.
  const std::vector<std::pair<std::string, SiteConfig>> sites = {
      {"endpoint", hostile([&](SiteConfig& s) { s.Endpoint = "203.0.113.2:51820" + inject; })},
      {"endpoint port", hostile([&](SiteConfig& s) { s.Endpoint = "203.0.113.2:5182a"; })},
      {"long endpoint", hostile([&](SiteConfig& s) { s.Endpoint = std::string(100000, 'a') + ".example"; })},
      {"server IP", hostile([&](SiteConfig& s) { s.ServerIP = "100.89.0.2" + inject; })},
      {"server IP =", hostile([&](SiteConfig& s) { s.ServerIP = "100.89.0.2=1"; })},
      {"subnet", hostile([&](SiteConfig& s) { s.RemoteSubnets = std::vector<std::string>{"10.2.0.0/16" + inject}; })},
      {"alias", hostile([&](SiteConfig& s) { s.Aliases = std::vector<Alias>{{"x.internal", "10.2.0.9" + inject}}; })},
      {"short key", hostile([&](SiteConfig& s) { s.PublicKey = "AAAA"; })},
  };
  for (const auto& [name, s] : sites) {
    auto st = pm.AddPeer(s);
    EXPECT_FALSE(st) << name;
    if (!st) {
      EXPECT_THAT(st.error().message(), HasSubstr("site 2")) << name;
    }
  }
  EXPECT_FALSE(pm.GetPeer(2));

  // RelayPeer and LocalPeer are called without a result to check, so whether they refused shows in
  // the stored endpoints further down.
  pm.RelayPeer(1, "198.51.100.4" + inject, 0);
  EXPECT_FALSE(pm.UnRelayPeer(1, "203.0.113.9:51820" + inject));
  pm.LocalPeer(1, "192.168.1.9:51820" + inject);
  EXPECT_FALSE(pm.AddRemoteSubnet(1, "10.3.0.0/16" + inject));
  EXPECT_FALSE(pm.AddAlias(1, "y.internal", "10.1.0.9" + inject));

  for (const auto& text : sets()) EXPECT_EQ(foreignLine(text), "") << text.substr(0, 200);
  // Site 1 kept its endpoints: a refused switch stores nothing.
  auto one = pm.GetPeer(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Endpoint, "203.0.113.1:51820");
  EXPECT_EQ(one->RelayEndpoint, "");
  EXPECT_EQ(one->ActiveLocalEndpoint, "");
  EXPECT_EQ(allowedIPs(sets().at(0)), (std::vector<std::string>{"100.89.0.1/32", "10.1.0.0/16"}));
}

// A refused key change leaves the old peer in the engine with its ranges.
TEST_F(PeerManagerTest, RefusedKeyChangeRestoresTheOldPeer) {
  auto& pm = make();
  ASSERT_TRUE(pm.AddPeer(site(1, {"10.1.0.0/16"}, {{"db.internal", "10.1.0.5"}})));
  newSets();
  SiteConfig next = site(1, {"10.1.0.0/16"}, {{"new.internal", "10.1.0.6"}});
  next.PublicKey = key(11);
  next.Endpoint = "unknown.example.com";
  ASSERT_FALSE(pm.UpdatePeer(next));
  auto s = newSets();
  // By the time the endpoint fails to resolve the old peer has already been removed, so the
  // manager has to put it back: remove the old key, remove the new key, send the old
  // configuration.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "public_key=" + hex(1) + "\nremove=true\n");
  EXPECT_EQ(s[1], "public_key=" + hex(11) + "\nremove=true\n");  // whatever the refused text made
  EXPECT_EQ(allowedIPs(s[2]), (std::vector<std::string>{"100.89.0.1/32", "10.1.0.0/16", "10.1.0.5/32"}));
  EXPECT_THAT(s[2], HasSubstr("public_key=" + hex(1)));
  EXPECT_TRUE(lookup("db.internal"));
  EXPECT_FALSE(lookup("new.internal"));
  EXPECT_EQ(pm.GetPeer(1)->PublicKey, key(1));
}

TEST(PeerRecordsTest, SiteConfigJSON) {
  auto decoded = websocket::DecodeData<SiteConfig>(websocket::Json::parse(
      R"({"siteId":3,"publicKey":"k","serverPort":51820,"remoteSubnets":[],"aliases":[{"alias":"db","aliasAddress":"10.0.0.5"}]})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->SiteID, 3);
  ASSERT_TRUE(decoded->RemoteSubnets);  // present though empty: a merge replaces the list
  EXPECT_TRUE(decoded->RemoteSubnets->empty());
  EXPECT_EQ(decoded->Aliases->at(0).Address, "10.0.0.5");
  // A site id given as a string is refused, not converted.
  EXPECT_FALSE(websocket::DecodeData<SiteConfig>(websocket::Json::parse(R"({"siteId":"3"})")));

  SiteConfig s;
  s.SiteID = 4;
  s.ActiveLocalEndpoint = "192.168.1.9:51820";
  // Empty members are left out, and so is the active LAN endpoint although it is set: that state
  // stays local.
  EXPECT_EQ(websocket::EncodeData(s).dump(), R"({"siteId":4})");
}

TEST_F(PeerManagerTest, ConcurrentCallersAndCallbacks) {
  auto& pm = make(/*forceRelay=*/false, /*withMonitor=*/true);
  // Every site passes its direct test, so the rapid tests ask for no relay while the threads run.
  monitor_->directWorks = {1, 2, 3};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      // All ids come from 1 to 3, as in the next thread, so both keep meeting on the same sites.
      // Results are ignored, because whether a site exists at a given moment depends on the
      // timing.
      int64_t id = 1 + i % 3;
      (void)pm.AddPeer(site(id, {"10.1.0.0/16", "10.2.0.0/16"}));
      (void)pm.AddRemoteSubnet(id, "10.3.0.0/16");
      (void)pm.UpdatePeer(site(id, {"10.2.0.0/16"}));
      // Every second round removes the site, so adds meet both stored and absent sites.
      if (i % 2) (void)pm.RemovePeer(id);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      int64_t id = 1 + i % 3;
      // May find no such site; the call then only logs it.
      pm.LocalPeer(id, "192.168.1.9:51820");
      pm.RelayPeer(id, "198.51.100.4", 0);
      pm.UnLocalPeer(id);
      (void)pm.UnRelayPeer(id, "203.0.113.9:51820");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      (void)pm.GetAllPeers();
      (void)pm.UpdateAllPeersPersistentKeepalive(i % 2 ? 5 : 0);
      pm.SetPublicDNS({"9.9.9.9"});
    }
  });
  // Destroying a jthread joins it, so all three have finished before the manager is closed.
  threads.clear();
  pm.Close();
  // Which sites are left depends on how the threads interleaved, so the loop removes whatever is
  // listed. After that no route may remain, whatever the order was.
  for (const auto& s : pm.GetAllPeers()) ASSERT_TRUE(pm.RemovePeer(s.SiteID));
  EXPECT_TRUE(recordedRoutes().empty());
}

// Random operation sequences over a real engine keep every claimed range on a claimant's
// peer, and removing every site leaves no peer and no route record.
TEST(PeerManagerPropertyTest, RandomSequencesKeepRangesOnClaimants) {
  auto log = std::make_shared<logger::StringWriter>();
  logger::SetOutput(log);
  testing::PeerOpsHarness harness;
  // A fixed seed repeats the same sequences on every run, so a failing run number can be
  // reproduced.
  std::mt19937 rng(20241215);
  for (int run = 0; run < 300; ++run) {
    std::vector<uint8_t> data(256);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // The harness takes the bytes as its source of operations and returns an empty string when its
    // rules held, otherwise a description.
    std::string failure = harness.Run(data);
    // Adds the last 6000 characters of the log to the message, or all of it when it is shorter.
    ASSERT_EQ(failure, "") << "run " << run << log->Text().substr(log->Text().size() > 6000 ? log->Text().size() - 6000 : 0);
    // Emptied after each run, so the log shown on a failure belongs to the failing run alone.
    log->Clear();
  }
  logger::SetOutput(logger::StdoutWriter());
}

}  // namespace
}  // namespace norvan::peers
