// The status model and the JSON forms of the API's records, without a server.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/types.h"
#include "logger/logger.h"
#include "network/settings.h"

namespace norvan::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// GoogleTest builds a new fixture for every test, so peers, errors and flags set through api_
// never carry over from one test to the next. State kept outside api_ has to be reset in SetUp.
class StatusModelTest : public ::testing::Test {
 protected:
  // The network settings are changed through free functions and outlive the fixture. Without the
  // clear, the MTU of 1280 set by one test would appear in the exact text that
  // EmptyModelHasOnlyTheAlwaysPresentKeys compares.
  void SetUp() override {
    logger::SetOutput(std::make_shared<logger::StringWriter>());
    network::ClearNetworkSettings();
  }
  // Goes through the encoder and back, so tests see what a client would read. A member left out of
  // the text is missing here, which is why tests ask contains() before indexing.
  json status() { return json::parse(EncodeStatus(api_->GetStatus())); }

  // Must stay declared above api_: members are initialised in declaration order and api_ is built
  // from the clock. Destruction runs in reverse, so the clock also outlives the API.
  FakeClock clock_;
  std::unique_ptr<API> api_ = API::NewAPIStub(clock_);
};

// Compares raw text rather than parsed JSON, which fixes the member order as well as the set of
// keys. Error, version, agent, peers and exitNode are absent until something sets them, while
// networkSettings stays as an empty object.
TEST_F(StatusModelTest, EmptyModelHasOnlyTheAlwaysPresentKeys) {
  EXPECT_EQ(EncodeStatus(api_->GetStatus()),
            R"({"connected":false,"registered":false,"terminated":false,"networkSettings":{},)"
            R"("txBytes":0,"rxBytes":0})");
  // The stub was given neither a socket path nor an address, so Start has nothing to listen on.
  // The second call shows that a failed Start gives the same answer when repeated.
  EXPECT_FALSE(api_->Start());
  EXPECT_EQ(api_->Start().error().message(),
            "either socketPath or addr must be provided to start the API server");
}

TEST_F(StatusModelTest, FullDocumentInMemberOrder) {
  api_->SetVersion("1.5.2");
  api_->SetAgent("Norvan Client");
  api_->SetConnectionStatus(true);
  api_->SetRegistered(true);
  api_->SetClientError("AUTH_EXPIRED", "token expired", true);
  api_->AddPeerStatus(10, "office", true, 1500us, "203.0.113.7:51820", false, false);
  api_->AddPeerStatus(9, "lab", false, 0ns, "", false, false);
  api_->SetExitNodeStatus(true, 20ms, "198.51.100.1:51820");
  // The pair is (received, sent): 111 must come out as rxBytes and 222 as txBytes. Unequal numbers
  // make a swap visible.
  api_->SetTrafficStatsHandler([] { return std::pair<uint64_t, uint64_t>{111, 222}; });
  // Set through the network module, not through api_. GetStatus has to pick it up from there for
  // networkSettings to hold the mtu.
  network::SetMTU(1280);

  auto text = EncodeStatus(api_->GetStatus());
  json j = json::parse(text);
  std::vector<std::string> keys;
  // Plain json sorts its object keys, so member order can be checked only on ordered_json, which
  // keeps the order of the text. That is why the same text is parsed twice.
  auto ordered = nlohmann::ordered_json::parse(text);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "registered", "terminated", "error",
                                            "version", "agent", "peers", "networkSettings",
                                            "exitNode", "txBytes", "rxBytes"}));
  EXPECT_EQ(j["error"], json({{"code", "AUTH_EXPIRED"}, {"message", "token expired"}, {"terminal", true}}));
  EXPECT_EQ(j["txBytes"], 222) << "sent bytes are the second value";
  EXPECT_EQ(j["rxBytes"], 111);
  EXPECT_EQ(j["networkSettings"], json({{"mtu", 1280}}));
  // Site ids are keys in text order, as map keys are written.
  EXPECT_LT(text.find("\"10\":"), text.find("\"9\":"));
  json office = j["peers"]["10"];
  EXPECT_EQ(office["siteId"], 10);
  // Round-trip times are written as whole nanoseconds: 1500us gives 1500000, and the exit node's
  // 20ms gives 20000000.
  EXPECT_EQ(office["rtt"], 1500000);
  EXPECT_EQ(office["endpoint"], "203.0.113.7:51820");
  // AddPeerStatus stamps the entry from the injected clock. Nothing advances that clock here, so
  // an exact comparison holds.
  EXPECT_EQ(office["lastSeen"], FormatTime(clock_.WallNow()));
  EXPECT_FALSE(office.contains("peerAddress"));
  // Peer 9 was added with an empty endpoint, and an empty endpoint is left out instead of being
  // written as "".
  EXPECT_FALSE(j["peers"]["9"].contains("endpoint"));
  EXPECT_EQ(j["exitNode"]["rtt"], 20000000);
}

TEST_F(StatusModelTest, SetterSideEffects) {
  // Relayed and local exclude each other.
  api_->UpdatePeerLocalStatus(3, "192.168.1.5:51820", true);
  api_->UpdatePeerRelayStatus(3, "relay:21820", true);
  // auto copies the entry, so p does not follow later updates and has to be read again after each
  // setter.
  auto p = api_->GetStatus().PeerStatuses.at(3);
  EXPECT_TRUE(p.IsRelay);
  EXPECT_FALSE(p.IsLocal);
  api_->UpdatePeerLocalStatus(3, "192.168.1.5:51820", true);
  p = api_->GetStatus().PeerStatuses.at(3);
  EXPECT_TRUE(p.IsLocal);
  EXPECT_FALSE(p.IsRelay);
  // The endpoint comes from the latest call, replacing the relay address stored just before.
  EXPECT_EQ(p.Endpoint, "192.168.1.5:51820");
  // Turning one off leaves the other as it is.
  api_->UpdatePeerRelayStatus(3, "e", false);
  EXPECT_TRUE(api_->GetStatus().PeerStatuses.at(3).IsLocal);

  // An entry created by an update carries only its id; relay updates set no time.
  api_->UpdatePeerHolepunchStatus(4, true);
  json four = status()["peers"]["4"];
  EXPECT_EQ(four["siteId"], 4);
  EXPECT_EQ(four["name"], "");
  // This is Go's zero time, the form written for an entry whose time was never set. The empty name
  // is written too, unlike an empty endpoint.
  EXPECT_EQ(four["lastSeen"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(four["holepunchConnected"], true);
  // UpdatePeerStatus keeps the name that AddPeerStatus set.
  api_->AddPeerStatus(4, "branch", false, 0ns, "", false, false);
  api_->UpdatePeerStatus(4, true, 5ms, "e2", false, false);
  EXPECT_EQ(api_->GetStatus().PeerStatuses.at(4).Name, "branch");
  api_->RemovePeerStatus(4);
  // Removing an id that was never added must be harmless.
  api_->RemovePeerStatus(99);
  EXPECT_EQ(api_->GetStatus().PeerStatuses.count(4), 0u);
  api_->ClearPeerStatuses();
  // Clearing leaves an empty map, and an empty map drops the whole peers member from the text.
  EXPECT_FALSE(status().contains("peers"));

  // Registration clears the error; termination clears connected and registered.
  api_->SetClientError("X", "y");
  // With the third argument left out the error is not terminal, and a false terminal flag is
  // omitted from the JSON.
  EXPECT_FALSE(status()["error"].contains("terminal"));
  // Only a change to registered clears the error; reporting false has to keep it, so that a client
  // can still read why registration failed.
  api_->SetRegistered(false);
  EXPECT_TRUE(status().contains("error"));
  api_->SetRegistered(true);
  EXPECT_FALSE(status().contains("error"));
  // Registered is already true from above, so with this call both flags are set and SetTerminated
  // has something to clear.
  api_->SetConnectionStatus(true);
  api_->SetTerminated(true);
  json j = status();
  EXPECT_EQ(j["terminated"], true);
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["registered"], false);
  api_->SetClientError("X", "y");
  api_->ClearClientError();
  EXPECT_FALSE(status().contains("error"));
  api_->SetExitNodeStatus(false, 0ns, "");
  // An exit node that is not connected still has its object, just without the empty endpoint. Only
  // ClearExitNodeStatus removes the member itself.
  EXPECT_FALSE(status()["exitNode"].contains("endpoint"));
  api_->ClearExitNodeStatus();
  EXPECT_FALSE(status().contains("exitNode"));
}

TEST_F(StatusModelTest, InvalidUTF8InNamesStaysEncodable) {
  api_->AddPeerStatus(1, "bad\xff", true, 0ns, "", false, false);
  // The lone 0xff byte is not valid UTF-8 and comes back as U+FFFD, bytes EF BF BD. If the raw
  // byte reached the text, the parse in status() would throw.
  EXPECT_EQ(status()["peers"]["1"]["name"], "bad\xEF\xBF\xBD");
}

// EncodeStatus and the conversion to ordered_json are two routes to the same text. A field added
// to one but not to the other, or written in another order, fails here once this test sets it.
TEST_F(StatusModelTest, DirectEncodingMatchesTheDocumentForm) {
  const std::string tricky = "q\"b\\s/\n\r\t\b\f\x01\x1f\x7f \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x94\x92 bad\xff\xc0\xed\xa0\x80";
  api_->SetVersion(tricky);
  api_->SetAgent("agent");
  api_->SetClientError(tricky, tricky);
  api_->AddPeerStatus(1, tricky, true, 3ms, tricky, true, false);
  // Ids -2, 1 and 12 check that a negative key and the text order of keys agree in both forms. The
  // empty strings exercise the members that are left out.
  api_->AddPeerStatus(-2, "", false, 0ns, "", false, true);
  api_->UpdatePeerRelayStatus(12, "", false);
  api_->SetExitNodeStatus(false, 1ns, tricky);
  network::SetDNSServers({"100.96.0.1"});
  StatusResponse s = api_->GetStatus();
  nlohmann::ordered_json doc = s;
  // The arguments ask for compact output (-1), non-ASCII text kept as it is (false), and
  // replacement of invalid UTF-8. The default error handler would throw on the broken bytes above.
  EXPECT_EQ(EncodeStatus(s), doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TEST_F(StatusModelTest, StatusBodyFollowsEveryChange) {
  uint64_t sent = 0;
  // Every call raises the sent count by one, so the number in a body tells how often the handler
  // has run.
  api_->SetTrafficStatsHandler([&] { return std::pair<uint64_t, uint64_t>{7, ++sent}; });
  auto body = [&] { return api_->StatusBody(); };
  // Holds only if StatusBody and GetStatus each run the handler once. On the first use the body
  // carries txBytes 1, GetStatus then returns 2, and taking one off makes the two texts
  // comparable.
  auto matches = [&] {
    std::string b = body();
    StatusResponse s = api_->GetStatus();  // counts one more sent byte
    s.TxBytes -= 1;
    return b == EncodeStatus(s);
  };
  EXPECT_TRUE(matches());
  EXPECT_NE(body(), body()) << "counters are fresh on every call";
  // The changes from here on arrive by different routes: a new peer, an update to an existing
  // peer, a setting outside api_, and a flag. A body kept from before any of them would no longer
  // match.
  api_->AddPeerStatus(1, "a", true, 1ms, "e", false, false);
  EXPECT_TRUE(matches());
  api_->UpdatePeerHolepunchStatus(1, true);
  EXPECT_TRUE(matches());
  network::SetMTU(1400);
  EXPECT_TRUE(matches());
  api_->SetTerminated(true);
  EXPECT_TRUE(matches());
  EXPECT_NE(body().find(R"("terminated":true)"), std::string::npos);
}

TEST(RequestDecoding, LenientLikeTheClientsExpect) {
  // Member names match without regard to case, unknown members are skipped even when nested, null
  // leaves a field at its default, and text after the closing brace is ignored.
  auto r = DecodeConnectionRequest(R"({"ID":"a","Secret":"s","endpoint":"https://x","unknown":[1,{}],
      "MTU":1380,"upstreamdns":["1.1.1.1:53"],"holepunch":true,"dns":null,
      "fingerprint":{"hostname":"pc","n":3},"postures":null} trailing bytes)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "a");
  EXPECT_EQ(r->Secret, "s");
  EXPECT_EQ(r->Endpoint, "https://x");
  EXPECT_EQ(r->MTU, 1380);
  EXPECT_EQ(r->UpstreamDNS, std::vector<std::string>{"1.1.1.1:53"});
  EXPECT_TRUE(r->Holepunch);
  EXPECT_EQ(r->Fingerprint, json({{"hostname", "pc"}, {"n", 3}}));
  EXPECT_TRUE(r->Postures.is_null());
  // Members are read in order: the last one that names a field wins.
  EXPECT_EQ(DecodeConnectionRequest(R"({"id":"exact","ID":"folded"})")->ID, "folded");
  // A bare null is accepted as a request with nothing set, unlike an array or a string, which are
  // errors.
  EXPECT_EQ(DecodeConnectionRequest(R"(null)")->ID, "");
  EXPECT_EQ(DecodePowerModeRequest(R"({"MODE":"low"})")->Mode, "low");
}

// The wanted texts follow Go's encoding/json. Blank input is "EOF", while input that ends inside a
// value is "unexpected EOF". An integer field quotes the offending number, with
// 99999999999999999999 printed as 1e+20, and a bad list element is reported with the element type,
// not the list type.
TEST(RequestDecoding, ErrorTexts) {
  struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"id":"a")", "unexpected EOF"},
      {R"({"id":"a)", "unexpected EOF"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"}", "invalid character '}' looking for beginning of value"},
      {R"({"id" "a"})", "invalid character '\"' after object key"},
      {"{\"id\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"[]", "json: cannot unmarshal array into Go value of type api.ConnectionRequest"},
      {R"("text")", "json: cannot unmarshal string into Go value of type api.ConnectionRequest"},
      {R"({"id":5})", "json: cannot unmarshal number into Go struct field ConnectionRequest.id of type string"},
      {R"({"mtu":1.5})", "json: cannot unmarshal number 1.5 into Go struct field ConnectionRequest.mtu of type int"},
      {R"({"mtu":"1"})", "json: cannot unmarshal string into Go struct field ConnectionRequest.mtu of type int"},
      {R"({"mtu":99999999999999999999})",
       "json: cannot unmarshal number 1e+20 into Go struct field ConnectionRequest.mtu of type int"},
      {R"({"holepunch":"yes"})", "json: cannot unmarshal string into Go struct field ConnectionRequest.holepunch of type bool"},
      {R"({"upstreamDNS":"8.8.8.8"})", "json: cannot unmarshal string into Go struct field ConnectionRequest.upstreamDNS of type []string"},
      {R"({"upstreamDNS":["8.8.8.8",5]})", "json: cannot unmarshal number into Go struct field ConnectionRequest.upstreamDNS of type string"},
      {R"({"fingerprint":[]})", "json: cannot unmarshal array into Go struct field ConnectionRequest.fingerprint of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto r = DecodeConnectionRequest(c.body);
    // ASSERT, not EXPECT: the next line reads error(), which has no meaning on a success.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
  // A type error does not stop the other members from being read, but the result is an error.
  EXPECT_FALSE(DecodeConnectionRequest(R"({"id":1,"secret":"s"})"));
}

TEST(RequestDecoding, MetadataTextLikePercentV) {
  auto r = DecodeMetadataChangeRequest(
      R"({"fingerprint":{"b":"x","a":1,"big":1234567,"list":[true,null],"o":{"k":0.5}}})");
  ASSERT_TRUE(r);
  // Follows Go's %v for a struct of maps: keys are sorted, JSON numbers print as floats (1234567
  // becomes 1.234567e+06), null prints as <nil>, and the absent second map prints as map[].
  EXPECT_EQ(FormatMetadataChangeRequest(*r), "{map[a:1 b:x big:1.234567e+06 list:[true <nil>] o:map[k:0.5]] map[]}");
}

}  // namespace
}  // namespace norvan::api
