// The exit node connection against a recording engine, the real middle device over a fake
// tunnel device, the real DNS proxy and the network settings record (no interface: the host
// itself is left alone; the end-to-end suite checks the real interface).
#include "exitnode/connection.h"

#include <gtest/gtest.h>

#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "dns/dns_records.h"
#include "fakes/fake_tun_device.h"
#include "fakes/packets.h"
#include "fakes/recording_ipc_device.h"
#include "logger/logger.h"
#include "network/interface.h"
#include "network/settings.h"
#include "wireguard/crypto/crypto.h"

namespace norvan::exitnode {
namespace {

using fakes::IP;
using fakes::IPv4UDP;
using namespace std::chrono_literals;

// Two different keys, so that the engine's texts show which peer a switch removes and which it
// adds.
const std::string kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKeyB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
// The host's own tunnel address, the exit node's address and the extra address the host takes for
// it. The last two repeat what exitNode() puts in its configuration, so a change to one needs the
// same change in the other.
const IPAddr kPrimary = IP("100.90.128.10");
const IPAddr kServer = IP("100.90.200.1");
const IPAddr kSecondary = IP("100.90.200.10");

// Configurations carry keys in base64, the engine's text in hex. The decoded key is dereferenced
// unchecked, so pass only well-formed keys.
std::string hexKey(const std::string& b64) { return wg::crypto::KeyToHex(*wg::crypto::KeyFromBase64(b64)); }

// A valid configuration that tests alter one field at a time. Its endpoint names no port and the
// port field is 0, which leaves the choice of port to the code under test; both tunnel addresses
// carry a /24 that must not reach the peer's allowed_ip.
ExitNodeConfig exitNode(std::string key = kKeyA, std::vector<std::string> aliases = {"web.exit.test"}) {
  return {true, "203.0.113.5", 0, std::move(key), "100.90.200.1/24", "100.90.200.10/24", std::move(aliases)};
}

// Each test drives conn_ through session_, which hands it the engine, middle device, DNS proxy and
// monitor callbacks. Results are then read from the outside: the engine's recorded texts, the
// network settings, DNS lookups, the log, and packets pushed through the middle device in both
// directions.
class ConnectionTest : public ::testing::Test {
 protected:
  // The network settings and the logger's output are shared by the whole process, so both are set
  // afresh here and put back in TearDown. The primary address must be recorded before any connect,
  // because secondaries() takes the first entry to be the primary one.
  void SetUp() override {
    network::ClearNetworkSettings();
    ASSERT_TRUE(network::ConfigureInterface("", "100.90.128.10/24", 1420));
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
    auto tun = std::make_unique<fakes::FakeTunDevice>("tun0", 1420, 8);
    // The middle device takes ownership on the next line; this plain pointer stays usable only as
    // long as that device keeps the tunnel device alive.
    tun_ = tun.get();
    middle_ = device::NewMiddleDevice(std::move(tun));
    proxy_ = std::move(dns::DNSProxy::NewDNSProxy(middle_, 1420, "100.96.128.0/24", {"192.0.2.53:53"}, false, "",
                                                   {}, {})
                           .value());
    session_.engine = engine_;
    session_.middleDevice = middle_;
    session_.dnsProxy = proxy_;
    session_.primaryTunnelIP = kPrimary;
    session_.resolve = [](std::string_view endpoint) -> Result<std::string> {
      if (AddrPort::Parse(endpoint)) return std::string(endpoint);
      if (endpoint.starts_with("exit.example:")) return "198.51.100.7" + std::string(endpoint.substr(12));
      return Failf("no IP addresses found for domain {}", endpoint);
    };
    // The callbacks leave a trace in monitor_: empty means never started, "stopped" means the stop
    // callback ran last.
    session_.startMonitor = [this](const std::string& server, const std::string& tunnel) {
      monitor_ = server + " via " + tunnel;
    };
    session_.stopMonitor = [this] { monitor_ = "stopped"; };
  }
  void TearDown() override {
    (void)middle_->Close();
    logger::SetOutput(logger::StdoutWriter());
    network::ClearNetworkSettings();
  }

  // The interface's addresses after the primary one.
  std::vector<std::string> secondaries() {
    auto all = network::GetSettings().IPv4Addresses;
    // EXPECT does not end the function, so the check below is still needed: erasing the first
    // element of an empty vector is undefined.
    EXPECT_FALSE(all.empty());
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
  std::optional<std::vector<IPAddr>> lookup(const std::string& name) {
    return proxy_->Records().GetRecords(name, dns::kTypeA);
  }
  // A packet the host sends, as the engine reads it from the middle device.
  std::vector<uint8_t> fromHost(std::vector<uint8_t> packet) {
    // Queued before the read so that the device has a packet to return. The buffer is larger than
    // the 1420-byte MTU and is cut to the reported size afterwards, so checksums are computed over
    // the packet alone.
    tun_->QueueInbound(std::move(packet));
    std::vector<uint8_t> buf(2048);
    std::vector<std::span<uint8_t>> bufs{buf};
    std::vector<int> sizes(1);
    auto n = middle_->Read(bufs, sizes, 0);
    EXPECT_TRUE(n && *n == 1);
    buf.resize(static_cast<std::size_t>(sizes[0]));
    return buf;
  }
  // A packet the engine delivers, as the host receives it.
  std::vector<uint8_t> toHost(std::vector<uint8_t> packet) {
    // The span points into this function's own copy, so the caller's packet is not touched. Only
    // the last packet written is returned, and an empty one when nothing reached the host.
    std::vector<std::span<uint8_t>> bufs{packet};
    EXPECT_TRUE(middle_->Write(bufs, 0));
    auto written = tun_->TakeWritten();
    return written.empty() ? std::vector<uint8_t>{} : written.back();
  }
  // An IPv4 header holds the source address in bytes 12 to 15 and the destination in bytes 16 to
  // 19; neither helper checks the length.
  static IPAddr source(const std::vector<uint8_t>& p) { return IPAddr::FromV4Bytes(&p[12]); }
  static IPAddr destination(const std::vector<uint8_t>& p) { return IPAddr::FromV4Bytes(&p[16]); }
  // Searches everything logged since SetUp, so a hit shows that a message appeared at some point,
  // not which call wrote it.
  bool logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }

  // Nothing of an exit node is left: no peer text beyond `sets`, no address, no record, no
  // translation, no monitor.
  void expectNothingConfigured(std::size_t sets = 0) {
    // The engine keeps its texts for the whole test, so a caller passes the number it has already
    // caused: 2 after one connect and one disconnect.
    EXPECT_EQ(sets, engine_->Sets().size());
    EXPECT_TRUE(secondaries().empty()) << secondaries().size();
    EXPECT_FALSE(lookup("web.exit.test"));
    // Tests the translation with real traffic: were a rule for kServer still in place, the packet
    // would leave with kSecondary as its source.
    auto out = fromHost(IPv4UDP(kPrimary, kServer, 40000, 80, "x"));
    EXPECT_EQ(kPrimary, source(out));
    EXPECT_FALSE(conn_.Current());
  }

  std::shared_ptr<logger::StringWriter> log_;
  fakes::FakeTunDevice* tun_ = nullptr;
  std::shared_ptr<device::MiddleDevice> middle_;
  std::shared_ptr<dns::DNSProxy> proxy_;
  std::shared_ptr<fakes::RecordingIpcDevice> engine_ = std::make_shared<fakes::RecordingIpcDevice>();
  Session session_;
  std::string monitor_;
  // Declared last and therefore destroyed first, while the session and the devices it worked with
  // still exist.
  Connection conn_;
};

TEST_F(ConnectionTest, ConnectSetsUpEverythingAndDisconnectRemovesIt) {
  ASSERT_TRUE(conn_.Connect(exitNode(), session_));
  ASSERT_EQ(1u, engine_->Sets().size());
  // The whole text is compared: the server's /24 has become a single host /32, port 0 has become
  // 21820, and a keepalive interval of 0 turns keepalives off.
  EXPECT_EQ("public_key=" + hexKey(kKeyA) +
                "\nallowed_ip=100.90.200.1/32\nendpoint=203.0.113.5:21820\npersistent_keepalive_interval=0",
            engine_->Sets()[0]);
  EXPECT_EQ(std::vector<std::string>{"100.90.200.10"}, secondaries());
  EXPECT_EQ(std::vector<IPAddr>{kServer}, lookup("web.exit.test").value_or(std::vector<IPAddr>{}));
  EXPECT_EQ("100.90.200.1 via 100.90.200.10", monitor_);
  EXPECT_TRUE(logged("Connected to exit node at 203.0.113.5:21820"));

  // The host's flow leaves with the secondary address; the reply comes back to the primary.
  auto out = fromHost(IPv4UDP(kPrimary, kServer, 40000, 80, "request"));
  EXPECT_EQ(kSecondary, source(out));
  // A new source address changes two checksums: the IPv4 header's at offset 10, and UDP's at 26
  // (20 bytes of header plus 6), which also covers the addresses. A stale one would make the
  // receiver drop the packet.
  EXPECT_EQ(fakes::IPv4HeaderChecksum(out), fakes::get16(out, 10));
  EXPECT_EQ(fakes::IPv4TransportChecksum(out), fakes::get16(out, 26));
  // Mirrors the ports of the request above, which must go first: the reply is translated back only
  // because that flow was seen leaving.
  auto back = toHost(IPv4UDP(kServer, kSecondary, 80, 40000, "reply"));
  EXPECT_EQ(kPrimary, destination(back));
  // A reply for a flow the host never opened reaches it unchanged.
  auto stray = toHost(IPv4UDP(kServer, kSecondary, 80, 41234, "stray"));
  EXPECT_EQ(kSecondary, destination(stray));

  ASSERT_TRUE(conn_.Disconnect(session_));
  ASSERT_EQ(2u, engine_->Sets().size());
  EXPECT_EQ("public_key=" + hexKey(kKeyA) + "\nremove=true\n", engine_->Sets()[1]);
  EXPECT_EQ("stopped", monitor_);
  EXPECT_TRUE(logged("Disconnected from exit node"));
  expectNothingConfigured(2);
  // The same ports as the flow translated earlier, so an unchanged destination shows that the
  // remembered flow went away with the rule.
  back = toHost(IPv4UDP(kServer, kSecondary, 80, 40000, "late reply"));
  EXPECT_EQ(kSecondary, destination(back));
  // A second disconnect (or one for another exit node) finds nothing to do.
  ASSERT_TRUE(conn_.Disconnect(session_));
  EXPECT_EQ(2u, engine_->Sets().size());
}

TEST_F(ConnectionTest, BadConfigurationsLeaveNothingBehind) {
  struct Case {
    std::string name;
    ExitNodeConfig config;
    std::string error;
  };
  // Applies one change to a fresh valid configuration, so each case fails for a single reason.
  auto with = [](auto change) {
    ExitNodeConfig c = exitNode();
    change(c);
    return c;
  };
  // Errors are compared by their beginning, since some end in a parser's own words. The "/32" in
  // the server IP case shows that the suffix is added before validation, and the line break case
  // matters because the engine's text is line-based: a second line would be a setting of its own.
  // The unknown host shows the default port being added before resolving.
  std::vector<Case> cases = {
      {"no endpoint", with([](auto& c) { c.Endpoint.clear(); }), "incomplete exit node configuration"},
      {"no key", with([](auto& c) { c.PublicKey.clear(); }), "incomplete exit node configuration"},
      {"tunnel IP", with([](auto& c) { c.TunnelIP = "100.90.200.300"; }),
       "invalid exit node tunnel IP \"100.90.200.300\": "},
      {"server IP", with([](auto& c) { c.ServerIP = "exit-node"; }),
       "failed to configure exit node peer: invalid allowed_ip \"exit-node/32\""},
      {"a line smuggled into the server IP", with([](auto& c) { c.ServerIP = "100.90.200.1\nallowed_ip=0.0.0.0/0"; }),
       "failed to configure exit node peer: invalid allowed_ip"},
      {"key", with([](auto& c) { c.PublicKey = "bm90IGEga2V5"; }), "failed to configure exit node peer: invalid public_key"},
      {"endpoint port", with([](auto& c) { c.Endpoint = "203.0.113.5:99999"; }),
       "failed to resolve exit node endpoint: "},
      {"unknown host", with([](auto& c) { c.Endpoint = "nowhere.example"; }),
       "failed to resolve exit node endpoint: no IP addresses found for domain nowhere.example:21820"},
  };
  // All cases share one connection, so the check after each failure also proves that the next case
  // starts from nothing. No text may have reached the engine, even where the peer was the part at
  // fault.
  for (const auto& c : cases) {
    auto st = conn_.Connect(c.config, session_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.name << ": " << st.error().message();
    expectNothingConfigured();
  }
  // The engine refuses the peer: the address added before goes again.
  engine_->FailWith(Error("errno=-22"));
  auto st = conn_.Connect(exitNode(), session_);
  ASSERT_FALSE(st);
  EXPECT_EQ("failed to configure exit node peer: errno=-22", st.error().message());
  engine_->FailWith(std::nullopt);
  expectNothingConfigured();
  // Without an engine nothing starts.
  session_.engine = nullptr;
  st = conn_.Connect(exitNode(), session_);
  ASSERT_FALSE(st);
  EXPECT_EQ("wireguard device not initialized", st.error().message());
}

TEST_F(ConnectionTest, RepeatedConnectsChangeOnlyWhatDiffers) {
  // The steps build on each other: every connect is compared with what the previous one left, so
  // their order matters.
  ASSERT_TRUE(conn_.Connect(exitNode(kKeyA, {"a.exit.test", "b.exit.test"}), session_));
  // The same aliases in another order: nothing.
  ASSERT_TRUE(conn_.Connect(exitNode(kKeyA, {"b.exit.test", "a.exit.test"}), session_));
  EXPECT_TRUE(logged("ignoring duplicate connect message"));
  EXPECT_EQ(1u, engine_->Sets().size());
  // One alias more, one less: only the names change.
  ASSERT_TRUE(conn_.Connect(exitNode(kKeyA, {"b.exit.test", "c.exit.test"}), session_));
  EXPECT_TRUE(logged("updating aliases"));
  EXPECT_EQ(1u, engine_->Sets().size());
  EXPECT_FALSE(lookup("a.exit.test"));
  EXPECT_TRUE(lookup("b.exit.test"));
  EXPECT_TRUE(lookup("c.exit.test"));
  EXPECT_EQ((std::vector<std::string>{"b.exit.test", "c.exit.test"}), conn_.Current()->Aliases);

  // Another exit node replaces this one wholly, names included.
  ExitNodeConfig other = exitNode(kKeyB, {"d.exit.test"});
  other.Endpoint = "exit.example";
  other.RelayPort = 51820;
  other.ServerIP = "100.90.201.1";
  other.TunnelIP = "100.90.201.10";
  ASSERT_TRUE(conn_.Connect(other, session_));
  EXPECT_TRUE(logged("Switching exit nodes, removing previous exit node peer"));
  auto sets = engine_->Sets();
  // One text from the first connect, then a removal and an addition for the switch; the duplicate
  // and the alias change added none.
  ASSERT_EQ(3u, sets.size());
  EXPECT_EQ("public_key=" + hexKey(kKeyA) + "\nremove=true\n", sets[1]);
  // The host name and relay port were joined to "exit.example:51820" and resolved, so the engine
  // gets an address and not a name.
  EXPECT_NE(std::string::npos, sets[2].find("endpoint=198.51.100.7:51820"));
  EXPECT_FALSE(lookup("b.exit.test"));
  EXPECT_TRUE(lookup("d.exit.test"));
  EXPECT_EQ(std::vector<std::string>{"100.90.201.10"}, secondaries());
  // The old server's address is no longer translated, while the new one gets the new secondary
  // address.
  EXPECT_EQ(kPrimary, source(fromHost(IPv4UDP(kPrimary, kServer, 40000, 80, "old exit node"))));
  EXPECT_EQ(IP("100.90.201.10"), source(fromHost(IPv4UDP(kPrimary, IP("100.90.201.1"), 40000, 80, "new"))));

  // The same key at other addresses: the old set-up goes too.
  ExitNodeConfig moved = other;
  // Only the tunnel address differs, so a comparison by key alone would take this for a duplicate
  // and keep 100.90.201.10.
  moved.TunnelIP = "100.90.202.10";
  ASSERT_TRUE(conn_.Connect(moved, session_));
  EXPECT_EQ(std::vector<std::string>{"100.90.202.10"}, secondaries());
}

TEST_F(ConnectionTest, AliasUpdatesAndNamesThatAreNotDNSNames) {
  // With no exit node connected an update is refused and must not leave a record behind.
  ExitNodeUpdateData update{{}, {"x.exit.test"}};
  EXPECT_FALSE(conn_.Update(update, session_));
  EXPECT_FALSE(lookup("x.exit.test"));

  // Invalid names are logged and dropped without failing the connect. The last one has a label of
  // 64 characters, one over DNS's limit of 63.
  ASSERT_TRUE(conn_.Connect(exitNode(kKeyA, {"web.exit.test", "bad name", "a..b", std::string(64, 'l') + ".test"}),
                            session_));
  EXPECT_EQ(std::vector<std::string>{"web.exit.test"}, conn_.Current()->Aliases);
  EXPECT_TRUE(logged("Failed to add DNS record for exit node alias bad name: invalid DNS name \"bad name\""));

  // Old names that were never stored remove nothing else; new names get records.
  ASSERT_TRUE(conn_.Update({{"never.exit.test"}, {"new.exit.test", "*.wild.exit.test", "semi;colon"}}, session_));
  EXPECT_TRUE(lookup("web.exit.test"));
  EXPECT_TRUE(lookup("new.exit.test"));
  EXPECT_TRUE(lookup("any.wild.exit.test"));
  // Current() lists only the names that got a record, new ones after the old, so "semi;colon" is
  // absent.
  EXPECT_EQ((std::vector<std::string>{"web.exit.test", "new.exit.test", "*.wild.exit.test"}),
            conn_.Current()->Aliases);
  ASSERT_TRUE(conn_.Update({{"web.exit.test"}, {}}, session_));
  EXPECT_FALSE(lookup("web.exit.test"));
  EXPECT_EQ((std::vector<std::string>{"new.exit.test", "*.wild.exit.test"}), conn_.Current()->Aliases);
  // The disconnect must also remove names that came from updates and were not in the configuration
  // given to Connect.
  ASSERT_TRUE(conn_.Disconnect(session_));
  EXPECT_FALSE(lookup("new.exit.test"));
  EXPECT_FALSE(lookup("any.wild.exit.test"));
}

TEST_F(ConnectionTest, IPv6AddressesSkipTheTranslationOnly) {
  ExitNodeConfig v6 = exitNode();
  v6.ServerIP = "fd00:90::1";
  // The missing translation is logged but is no error: the connect succeeds and the peer is still
  // set.
  ASSERT_TRUE(conn_.Connect(v6, session_));
  EXPECT_TRUE(logged("Exit node NAT: skipping source-NAT setup, invalid address"));
  ASSERT_EQ(1u, engine_->Sets().size());
  EXPECT_NE(std::string::npos, engine_->Sets()[0].find("allowed_ip=fd00:90::1/32"));
  // Without a primary address there is nothing to translate back to.
  ASSERT_TRUE(conn_.Disconnect(session_));
  session_.primaryTunnelIP.reset();
  ASSERT_TRUE(conn_.Connect(exitNode(), session_));
  EXPECT_TRUE(logged("Exit node NAT: skipping source-NAT setup, no primary tunnel IP recorded"));
}

TEST(CheckRecordName, AcceptsHostNamesAndWildcardsOnly) {
  // A trailing dot, the wildcards "*" and "?", and underscores are allowed.
  for (std::string ok : std::vector<std::string>{"a", "web.exit.test", "web.exit.test.", "*.corp", "h?st.x",
                                                 "_srv.x-y.z"}) {
    EXPECT_TRUE(dns::CheckRecordName(ok)) << ok;
  }
  // The last two test the length limits: a label of 64 characters, and a name of 254, which
  // exceeds both the label limit of 63 and the name limit of 253.
  for (std::string bad : std::vector<std::string>{"", ".", "a..b", ".a", "bad name", "semi;colon", "new\nline", "ünïcode.test",
                          std::string(64, 'a') + ".x", std::string(254, 'a')}) {
    EXPECT_FALSE(dns::CheckRecordName(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvan::exitnode
