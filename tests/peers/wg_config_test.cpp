/*
 * Checks the configuration texts sent to the WireGuard engine and the operations that send them.
 * The first tests compare the builders' output and errors with literal text, without an engine.
 * The fixtures then run the same operations against a recording engine and a captured log: Base64
 * site keys go in, hexadecimal texts come out, and failures carry a prefix naming the operation.
 * The ConfigurePeer tests add a fake resolver, so that the choice of endpoint and what was looked
 * up can be checked together.
 */
#include "peers/wg_config.h"

#include <gtest/gtest.h>

#include <array>
#include <type_traits>

#include "base/gofmt.h"
#include "fakes/recording_ipc_device.h"
#include "logger/logger.h"

namespace norvan::peers {
namespace {

// A site key (bytes 0..31) and the same in hexadecimal.
constexpr std::string_view kSiteKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kSiteHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The bytes that privateKey() fills in, 0xe0 to 0xff, as they appear in the texts.
constexpr std::string_view kPrivHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

Secret32 privateKey() {
  Secret32 k;
  for (int i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(0xe0 + i);
  return k;
}

// A builder's text as a plain string, or "error: <text>".
template <class T>
std::string text(const Result<T>& r) {
  // Copies through iterators because the value may be a std::string or a SecretString. Turning an
  // error into text lets a table compare both outcomes as plain strings.
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error().message();
}

// Line endings are part of the expected text: the relay, direct and exit node texts end without a
// newline, the others with one. An empty endpoint leaves its line out, while a keepalive of 0 is
// still written. An IPv6 relay address is put in brackets before the port is added.
TEST(WgConfigTextTest, Golden) {
  const Secret32 key = privateKey();
  const std::string site(kSiteHex), priv(kPrivHex);
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"device key", std::string(DeviceKeyText(key)), "private_key=" + priv + "\n"},
      {"peer", text(PeerText(key, kSiteHex, {"100.89.1.1/32", "10.1.0.0/16", "10.2.0.0/16"}, "203.0.113.7:51820", 0)),
       "private_key=" + priv + "\npublic_key=" + site +
           "\nallowed_ip=100.89.1.1/32\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n"
           "endpoint=203.0.113.7:51820\npersistent_keepalive_interval=0\n"},
      {"peer without endpoint", text(PeerText(key, kSiteHex, {"100.89.1.1/32"}, "", 5)),
       "private_key=" + priv + "\npublic_key=" + site + "\nallowed_ip=100.89.1.1/32\npersistent_keepalive_interval=5\n"},
      {"remove", text(RemovePeerText(kSiteHex)), "public_key=" + site + "\nremove=true\n"},
      {"add allowed ip", text(AddAllowedIPText(kSiteHex, "10.3.0.0/16")),
       "public_key=" + site + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"},
      {"replace allowed ips", text(ReplaceAllowedIPsText(kSiteHex, {"100.89.1.1/32", "10.1.0.0/16"})),
       "public_key=" + site +
           "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=100.89.1.1/32\nallowed_ip=10.1.0.0/16\n"},
      {"replace with none", text(ReplaceAllowedIPsText(kSiteHex, {})),
       "public_key=" + site + "\nupdate_only=true\nreplace_allowed_ips=true\n"},
      {"keepalive", text(KeepaliveText(kSiteHex, 25)),
       "public_key=" + site + "\nupdate_only=true\npersistent_keepalive_interval=25\n"},
      {"relay v4", text(RelayEndpointText(kSiteHex, "198.51.100.4", 21820)),
       "public_key=" + site + "\nupdate_only=true\nendpoint=198.51.100.4:21820"},
      {"relay v6", text(RelayEndpointText(kSiteHex, "2001:db8::4", 21820)),
       "public_key=" + site + "\nupdate_only=true\nendpoint=[2001:db8::4]:21820"},
      {"direct", text(DirectEndpointText(kSiteHex, "192.168.1.9:51820")),
       "public_key=" + site + "\nupdate_only=true\nendpoint=192.168.1.9:51820"},
      {"exit node", text(ExitNodePeerText(kSiteHex, "100.64.0.1/32", "203.0.113.1:51820", 5)),
       "public_key=" + site + "\nallowed_ip=100.64.0.1/32\nendpoint=203.0.113.1:51820\npersistent_keepalive_interval=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Checked at compile time: a PeerText that returned a plain string would stop the build.
  static_assert(std::is_same_v<decltype(PeerText(key, "", {}, "", 0))::value_type, SecretString>,
                "texts with the private key wipe themselves");
}

// Values from the server are checked as what they claim to be: none of them can end a line
// early, add a line or reach the engine unparsed.
TEST(WgConfigTextTest, HostileValuesAreRefused) {
  const Secret32 key = privateKey();
  const std::string longText(100000, '1');
  struct Case {
    std::string name;
    // Holds the builders that return a plain string. PeerText returns a SecretString, so its cases
    // follow after the loop.
    Result<std::string> got;
    std::string error;
  } cases[] = {
      {"newline in a range", AddAllowedIPText(kSiteHex, "10.3.0.0/16\nallowed_ip=0.0.0.0/0"),
       R"(invalid allowed_ip "10.3.0.0/16\nallowed_ip=0.0.0.0/0")"},
      {"newline in a key", RemovePeerText(std::string(kSiteHex) + "\nreplace_peers=true"),
       R"(invalid public_key "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"...)"},
      {"= in a range", ReplaceAllowedIPsText(kSiteHex, {"10.1.0.0/16", "10.2.0.0=16"}),
       R"(invalid allowed_ip "10.2.0.0=16")"},
      {"bad CIDR", AddAllowedIPText(kSiteHex, "10.1.0.0/33"), R"(invalid allowed_ip "10.1.0.0/33")"},
      {"no prefix length", AddAllowedIPText(kSiteHex, "10.1.0.0"), R"(invalid allowed_ip "10.1.0.0")"},
      {"short key", KeepaliveText("abcd", 5), R"(invalid public_key "abcd")"},
      {"upper-case key", RemovePeerText(std::string(64, 'A')), "invalid public_key \"" + std::string(64, 'A') + "\""},
      {"bad port", DirectEndpointText(kSiteHex, "192.168.1.9:65536"), R"(invalid endpoint "192.168.1.9:65536")"},
      {"port 0", RelayEndpointText(kSiteHex, "198.51.100.4", 0), R"(invalid endpoint "198.51.100.4:0")"},
      {"newline in an endpoint", DirectEndpointText(kSiteHex, "192.168.1.9:51820\nallowed_ip=0.0.0.0/0"),
       R"(invalid endpoint "192.168.1.9:51820\nallowed_ip=0.0.0.0/0")"},
      {"name for a relay", RelayEndpointText(kSiteHex, "relay.example.com", 21820),
       R"(invalid endpoint "relay.example.com:21820")"},
      {"newline in a relay", RelayEndpointText(kSiteHex, "198.51.100.4\nremove=true", 21820),
       R"(invalid endpoint "198.51.100.4\nremove=true:21820")"},
      {"keepalive too long", KeepaliveText(kSiteHex, 65536), R"(invalid persistent_keepalive_interval "65536")"},
      {"negative keepalive", ExitNodePeerText(kSiteHex, "100.64.0.1/32", "203.0.113.1:51820", -1),
       R"(invalid persistent_keepalive_interval "-1")"},
      {"over-long range", AddAllowedIPText(kSiteHex, longText),
       "invalid allowed_ip \"" + longText.substr(0, 64) + "\"..."},
      {"over-long endpoint", DirectEndpointText(kSiteHex, "1.2.3.4:" + longText),
       "invalid endpoint \"1.2.3.4:" + longText.substr(0, 56) + "\"..."},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.got), "error: " + c.error) << c.name;

  // One bad range refuses the whole text, even though the range before it is valid.
  EXPECT_EQ(text(PeerText(key, kSiteHex, {"100.89.1.1/32", "/32"}, "", 5)), R"(error: invalid allowed_ip "/32")");
  // The cut falls inside the key: 18 characters of address and port, 1 newline and 11 of
  // "public_key=" make 30, which leaves 34 hexadecimal digits. The newline counts as one character
  // although it is quoted as two.
  EXPECT_EQ(text(PeerText(key, kSiteHex, {}, "198.51.100.9:51820\npublic_key=" + std::string(kSiteHex), 5)),
            "error: invalid endpoint \"198.51.100.9:51820\\npublic_key=000102030405060708090a0b0c0d0e0f10\"...");
}

TEST(WgConfigTextTest, PrivateKeyIsRedacted) {
  // Only the value is replaced, up to the end of its line; the lines after it stay readable in the
  // log.
  EXPECT_EQ(RedactPrivateKey("private_key=abcd\npublic_key=ef\nendpoint=x"),
            "private_key=***REDACTED***\npublic_key=ef\nendpoint=x");
  // Text without a private key comes back unchanged.
  EXPECT_EQ(RedactPrivateKey("public_key=ef\n"), "public_key=ef\n");
}

TEST(WgConfigTextTest, FormatEndpoint) {
  // Trims the spaces and adds the port 51820, because the name has none.
  EXPECT_EQ(formatEndpoint(" site.example.com "), "site.example.com:51820");
  EXPECT_EQ(formatEndpoint("203.0.113.7:4500"), "203.0.113.7:4500");
  // A bare IPv6 address is returned as it is, with no port added.
  EXPECT_EQ(formatEndpoint("2001:db8::7"), "2001:db8::7");
  // Blank input gives an empty string rather than a port on its own, so it still counts as no
  // endpoint.
  EXPECT_EQ(formatEndpoint("  "), "");
}

// Sends the log to a string so that tests can search it. The output is shared by the whole
// process, which is why TearDown puts standard output back for the tests that follow.
class WgConfigOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetOutput(log_); }
  void TearDown() override { logger::SetOutput(logger::StdoutWriter()); }
  fakes::RecordingIpcDevice engine_;
  std::shared_ptr<logger::StringWriter> log_ = std::make_shared<logger::StringWriter>();
};

TEST_F(WgConfigOpsTest, OperationsSendTheirTextsAndLogThem) {
  // These calls take the Base64 key, while the texts expected below are built from the hexadecimal
  // one, so the conversion is tested too.
  ASSERT_TRUE(RemovePeer(engine_, kSiteKey));
  ASSERT_TRUE(AddAllowedIP(engine_, kSiteKey, "10.3.0.0/16"));
  // An empty list is a valid request: the peer stays and loses its last ranges.
  ASSERT_TRUE(RemoveAllowedIP(engine_, kSiteKey, {}));
  ASSERT_TRUE(UpdatePersistentKeepalive(engine_, kSiteKey, 0));
  EXPECT_EQ(engine_.Sets(), (std::vector<std::string>{*RemovePeerText(kSiteHex), *AddAllowedIPText(kSiteHex, "10.3.0.0/16"),
                                                      *ReplaceAllowedIPsText(kSiteHex, {}), *KeepaliveText(kSiteHex, 0)}));
  std::string log = log_->Text();
  // Looks for the opening of each log line only; the exact texts were compared above.
  for (auto line : {"Removing peer with config: public_key=", "Adding allowed IP to peer with config: public_key=",
                    "Removing allowed IP from peer with config: public_key=",
                    "Updating persistent keepalive for peer with config: public_key="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(WgConfigOpsTest, FailuresCarryTheOperationsPrefix) {
  // The engine refuses each call from here on, so the errors below show the operation's prefix
  // followed by the engine's own message.
  engine_.FailWith(Error("IPC error -22: invalid"));
  EXPECT_EQ(RemovePeer(engine_, kSiteKey).error().message(), "failed to remove WireGuard peer: IPC error -22: invalid");
  EXPECT_EQ(AddAllowedIP(engine_, kSiteKey, "10.3.0.0/16").error().message(),
            "failed to add allowed IP to WireGuard peer: IPC error -22: invalid");
  EXPECT_EQ(RemoveAllowedIP(engine_, kSiteKey, {}).error().message(),
            "failed to remove allowed IP from WireGuard peer: IPC error -22: invalid");
  EXPECT_EQ(UpdatePersistentKeepalive(engine_, kSiteKey, 5).error().message(),
            "failed to update persistent keepalive for WireGuard peer: IPC error -22: invalid");

  // A key from the server that is not Base64 is an error for this peer, not the process's end.
  engine_.FailWith(std::nullopt);
  // Byte 3, counted from 0, is the space after "not". The engine accepts calls again by now, so
  // the error can only come from decoding the key.
  EXPECT_EQ(RemovePeer(engine_, "not base64!").error().message(),
            "failed to remove WireGuard peer: illegal base64 data at input byte 3");
  // The refused texts are absent as well: the recorder is expected to list only what it accepted.
  EXPECT_TRUE(engine_.Sets().empty());
}

// Records what it was asked to resolve and answers from a table.
struct FakeResolver {
  // Names are matched by their beginning because they arrive with a port, as in
  // "site.example.com:51820". Other endpoints come back unchanged.
  Result<std::string> operator()(std::string_view endpoint, const std::vector<std::string>& dns) {
    asked.emplace_back(endpoint);
    servers = dns;
    if (endpoint.starts_with("unknown")) return Fail("no IP addresses found for domain unknown.example");
    if (endpoint.starts_with("site.example.com")) return std::string("198.51.100.9:51820");
    if (endpoint.starts_with("relay.example.com")) return std::string("198.51.100.20:51820");
    return std::string(endpoint);
  }
  // Grows with each call until a test clears it, whereas servers holds just the list from the
  // latest call.
  std::vector<std::string> asked;
  std::vector<std::string> servers;
};

// Runs ConfigurePeer with fixed inputs for site 7. A test varies the endpoint, the relay flag or
// the keepalive and compares the last text sent with expected().
class ConfigurePeerTest : public WgConfigOpsTest {
 protected:
  websocket::SiteConfig site(std::string endpoint) {
    websocket::SiteConfig s;
    s.SiteID = 7;
    s.PublicKey = std::string(kSiteKey);
    s.ServerIP = "100.89.1.1/24";
    s.Endpoint = std::move(endpoint);
    // The leading space must be trimmed and the blank entry skipped, so expected() lists two
    // ranges after the server address.
    s.AllowedIps = {" 10.1.0.0/16", "", "10.2.0.0/16"};
    return s;
  }
  Status configure(const websocket::SiteConfig& s, bool relay = false, int keepalive = 5) {
    // A lambda over this makes the questions land in resolver_; passing the object itself could
    // record them in a copy.
    return ConfigurePeer(engine_, relay, keepalive, {"9.9.9.9"}, s, privateKey_,
                         [this](std::string_view e, const std::vector<std::string>& d) { return resolver_(e, d); });
  }
  // The endpoint line must bring its own newline, or be empty when no endpoint is expected. The
  // server address comes first and as /32, although site() gives it as /24.
  std::string expected(std::string_view endpointLine, int keepalive = 5) {
    return "private_key=" + std::string(kPrivHex) + "\npublic_key=" + std::string(kSiteHex) +
           "\nallowed_ip=100.89.1.1/32\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n" + std::string(endpointLine) +
           "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  }
  Secret32 privateKey_ = privateKey();
  FakeResolver resolver_;
};

TEST_F(ConfigurePeerTest, EndpointChoiceAndTheText) {
  struct Case {
    std::string name;
    websocket::SiteConfig site;
    bool relay;
    std::string endpointLine;
    std::vector<std::string> resolved;
  };
  // The two records build on each other: local has a direct, a relay and an active LAN endpoint at
  // once, so its case shows that the LAN endpoint wins even with the relay flag set. With the flag
  // set but no relay endpoint, the direct one is used.
  auto relayed = site("site.example.com");
  relayed.RelayEndpoint = "relay.example.com";
  auto local = relayed;
  local.ActiveLocalEndpoint = "192.168.1.9:51820";
  std::vector<Case> cases = {
      {"address with port", site("203.0.113.7:4500"), false, "endpoint=203.0.113.7:4500\n", {"203.0.113.7:4500"}},
      {"name without port", site("site.example.com"), false, "endpoint=198.51.100.9:51820\n",
       {"site.example.com:51820"}},
      {"relayed", relayed, true, "endpoint=198.51.100.20:51820\n", {"relay.example.com:51820"}},
      {"relay flag without relay", site("site.example.com"), true, "endpoint=198.51.100.9:51820\n",
       {"site.example.com:51820"}},
      {"active LAN endpoint, unresolved", local, true, "endpoint=192.168.1.9:51820\n", {}},
      {"no endpoint", site(""), false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a case sees its own lookups alone. The engine's list keeps growing, which is
    // why the last entry is compared.
    resolver_.asked.clear();
    ASSERT_TRUE(configure(c.site, c.relay));
    EXPECT_EQ(engine_.Sets().back(), expected(c.endpointLine));
    EXPECT_EQ(resolver_.asked, c.resolved);
  }
  // The last two cases look nothing up, so this is the list passed with the last lookup before
  // them.
  EXPECT_EQ(resolver_.servers, std::vector<std::string>{"9.9.9.9"});
}

TEST_F(ConfigurePeerTest, KeepaliveZeroServerAddressFormsAndRedactedLog) {
  auto s = site("");
  ASSERT_TRUE(configure(s, false, 0));
  EXPECT_EQ(engine_.Sets().back(), expected("", 0));

  s.AllowedIps.clear();
  s.ServerIP = "100.89.1.1";
  ASSERT_TRUE(configure(s));
  // The keepalive line directly after the /32 shows that no other range and no endpoint was
  // written, and that an address without a suffix gets the same /32.
  EXPECT_NE(engine_.Sets().back().find("\nallowed_ip=100.89.1.1/32\npersistent"), std::string::npos);
  // Without a server address the range would be "/32": refused before the engine sees it.
  s.ServerIP = "";
  EXPECT_EQ(configure(s).error().message(), R"(invalid configuration for site 7: invalid allowed_ip "/32")");
  // Covers the log of the whole test: the configuration is logged with its key hidden, and the raw
  // key must not occur anywhere in it.
  std::string log = log_->Text();
  EXPECT_NE(log.find("Configuring peer with config: private_key=***REDACTED***\npublic_key=" + std::string(kSiteHex)),
            std::string::npos);
  EXPECT_EQ(log.find(kPrivHex), std::string::npos);
}

TEST_F(ConfigurePeerTest, Failures) {
  // Resolution comes before sending, so a name that cannot be resolved leaves the engine
  // untouched.
  auto st = configure(site("unknown.example"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to resolve endpoint for site 7: no IP addresses found for domain unknown.example");
  EXPECT_TRUE(engine_.Sets().empty());

  // Endpoints that are no host name or address with a port are not even looked up.
  for (std::string bad : {"203.0.113.7:51820\nallowed_ip=0.0.0.0/0", "site example.com", "203.0.113.7:0", "h:x"}) {
    // The empty list afterwards proves that the endpoint was refused before the resolver was
    // called. Quote() writes the newline in the first value as \n, as the error message does.
    resolver_.asked.clear();
    EXPECT_EQ(configure(site(bad)).error().message(),
              "invalid configuration for site 7: invalid endpoint " + gofmt::Quote(bad));
    EXPECT_TRUE(resolver_.asked.empty()) << bad;
  }
  auto wrongLength = site("");
  // Valid Base64, but it decodes to 3 zero bytes instead of 32, which the error shows as "000000".
  wrongLength.PublicKey = "AAAA";
  EXPECT_EQ(configure(wrongLength).error().message(), R"(invalid configuration for site 7: invalid public_key "000000")");
  EXPECT_TRUE(engine_.Sets().empty());

  engine_.FailWith(Error("IPC error -22: invalid"));
  // Without an endpoint there is nothing to look up, so only the engine can fail here.
  EXPECT_EQ(configure(site("")).error().message(), "failed to configure WireGuard peer: IPC error -22: invalid");
}

TEST_F(ConfigurePeerTest, NamesResolveThroughTheSystemResolverByDefault) {
  auto s = site("localhost");
  // No resolver is passed, so the default one runs. The test relies on the machine resolving
  // localhost to 127.0.0.1.
  ASSERT_TRUE(ConfigurePeer(engine_, false, 5, {}, s, privateKey_));
  EXPECT_NE(engine_.Sets().back().find("\nendpoint=127.0.0.1:51820\n"), std::string::npos) << engine_.Sets().back();
}

}  // namespace
}  // namespace norvan::peers
