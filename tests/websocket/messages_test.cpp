#include "websocket/messages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace norvan::websocket {
namespace {

Json parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

TEST(Messages, EnvelopeRoundTripOmitsZeroConfigVersion) {
  WSMessage msg{"client/wg/relay", parse(R"({"siteId":3,"chainId":"ab"})"), 0};
  EXPECT_EQ(EncodeEnvelope(msg), R"({"type":"client/wg/relay","data":{"siteId":3,"chainId":"ab"}})");
  msg.ConfigVersion = 7;
  EXPECT_EQ(EncodeEnvelope(msg), R"({"type":"client/wg/relay","data":{"siteId":3,"chainId":"ab"},"configVersion":7})");

  auto back = DecodeEnvelope(EncodeEnvelope(msg));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "client/wg/relay");
  EXPECT_EQ(back->Data["siteId"], 3);
  EXPECT_EQ(back->ConfigVersion, 7);
}

TEST(Messages, HostileEnvelopesAreErrorsNotCrashes) {
  struct Case {
    std::string text;
    const char* error;  // substring of the error, or nullptr when it must decode
  } cases[] = {
      {"not json", "parse error"},
      {"", "parse error"},
      {"[1,2]", "cannot unmarshal array into Go value of type WSMessage"},
      {R"({"type":5})", "cannot unmarshal number into Go struct field WSMessage.type of type string"},
      {R"({"type":"x","configVersion":"3"})", "Go struct field WSMessage.configVersion of type int"},
      {R"({"type":"x","configVersion":1.5})", "cannot unmarshal number 1.5 into"},
      {R"({"type":"x","configVersion":18446744073709551615})", "cannot unmarshal number 18446744073709551615"},
      {std::string(100, '['), "nesting"},
      {R"({"type":"x","data":{"a":[1,{"b":null}]},"extra":true})", nullptr},
      {R"({"data":{}})", nullptr},  // no type: decodes, and the channel drops it
      {R"({"type":null,"configVersion":null})", nullptr},
  };
  for (const auto& c : cases) {
    auto msg = DecodeEnvelope(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(msg) << c.text << ": " << msg.error().message();
    } else {
      ASSERT_FALSE(msg) << c.text;
      EXPECT_NE(msg.error().message().find(c.error), std::string::npos) << msg.error().message();
    }
  }
}

TEST(Messages, SiteConfigKeepsKeyPresenceAndOmitsEmptyMembers) {
  auto site = DecodeData<WithChainID<SiteConfig>>(parse(R"({
      "siteId": 12, "name": "office", "endpoint": "203.0.113.5:51820", "publicKey": "pk=",
      "serverPort": 51820, "remoteSubnets": [], "allowedIps": ["10.1.0.0/24"],
      "aliases": [{"alias": "db.internal", "aliasAddress": "10.1.0.5"}], "chainId": "0011"})"));
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->SiteID, 12);
  EXPECT_EQ(site->ChainID, "0011");
  EXPECT_EQ(site->ServerPort, 51820);
  ASSERT_TRUE(site->RemoteSubnets.has_value());  // present but empty: replaces the stored list
  EXPECT_TRUE(site->RemoteSubnets->empty());
  ASSERT_TRUE(site->Aliases.has_value());
  EXPECT_EQ((*site->Aliases)[0].Name, "db.internal");
  EXPECT_EQ((*site->Aliases)[0].Address, "10.1.0.5");

  auto sparse = DecodeData<SiteConfig>(parse(R"({"siteId": 4})"));
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->RemoteSubnets.has_value());  // absent: keeps the stored list
  EXPECT_FALSE(sparse->Aliases.has_value());
  EXPECT_EQ(DumpJson(EncodeData(*sparse)), R"({"siteId":4})");

  SiteConfig full = *site;
  full.RemoteSubnets = std::vector<std::string>{"10.2.0.0/16"};
  EXPECT_EQ(DumpJson(EncodeData(full)),
            R"({"siteId":12,"name":"office","endpoint":"203.0.113.5:51820","publicKey":"pk=","serverPort":51820,)"
            R"("remoteSubnets":["10.2.0.0/16"],"allowedIps":["10.1.0.0/24"],)"
            R"("aliases":[{"alias":"db.internal","aliasAddress":"10.1.0.5"}]})");
}

TEST(Messages, RecordsEncodeInDeclarationOrderWithTheirOmissionRules) {
  WgData wg;
  wg.TunnelIP = "100.64.0.2/32";
  wg.UtilitySubnet = "100.96.0.0/16";
  EXPECT_EQ(DumpJson(EncodeData(wg)), R"({"sites":[],"tunnelIP":"100.64.0.2/32","utilitySubnet":"100.96.0.0/16"})");
  wg.ExitNode = ExitNodeConfig{true, "198.51.100.1:21820", 21820, "k", "100.89.0.1", "100.89.0.2", {}};
  EXPECT_EQ(DumpJson(EncodeData(wg.ExitNode)),
            R"({"connect":true,"endpoint":"198.51.100.1:21820","relayPort":21820,"publicKey":"k",)"
            R"("serverIP":"100.89.0.1","tunnelIP":"100.89.0.2"})");

  ExitNodePingResult r{7, 42, 0.5, "", "fra", "fra.example:443", true};
  EXPECT_EQ(DumpJson(EncodeData(r)),
            R"({"exitNodeId":7,"latencyMs":42,"weight":0.5,"exitNodeName":"fra","endpoint":"fra.example:443",)"
            R"("wasPreviouslyConnected":true})");
  r.Error = "timeout";
  EXPECT_NE(DumpJson(EncodeData(r)).find(R"("error":"timeout")"), std::string::npos);

  RegisterData reg;
  reg.PublicKey = "pub";
  reg.BackwardsCompatible = true;
  reg.ChainID = "c";
  EXPECT_EQ(DumpJson(EncodeData(reg)),
            R"({"agent":"","backwardsCompatible":true,"chainId":"c","clientAgent":"","clientVersion":"",)"
            R"("fingerprint":{},"postures":{},"publicKey":"pub","relay":false,"userToken":"","version":""})");
}

TEST(Messages, PayloadsOfTheWrongShapeAreErrors) {
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({"siteId":"7"})", "json: cannot unmarshal string into Go struct field PeerRemove.siteId of type int"},
      {R"("just text")", "json: cannot unmarshal string into Go value of type PeerRemove"},
      {R"({"siteId":1.5})", "json: cannot unmarshal number 1.5 into Go struct field PeerRemove.siteId of type int"},
  };
  for (const auto& c : cases) {
    auto got = DecodeData<PeerRemove>(parse(c.json));
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto relay = DecodeData<RelayPeerData>(parse(R"({"siteId":1,"relayEndpoint":"r","relayPort":70000})"));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(),
            "json: cannot unmarshal number 70000 into Go struct field RelayPeerData.relayPort of type uint16");
  auto nested = DecodeData<SyncData>(parse(R"({"sites":[{"siteId":1},{"siteId":true}],"exitNodes":[]})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "json: cannot unmarshal bool into Go struct field SiteConfig.sites.siteId of type int");
  auto negative = DecodeData<ExitNodeConfig>(parse(R"({"relayPort":-1})"));
  EXPECT_FALSE(negative);
  // null members leave defaults; unknown members are ignored.
  auto lenient = DecodeData<ClientErrorData>(parse(R"({"code":null,"message":"m","terminal":true,"x":[1]})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Message, "m");
  EXPECT_TRUE(lenient->Terminal);
}

TEST(Messages, CatalogueDecodesTypicalPayloads) {
  auto hp = DecodeData<HolepunchAddSiteData>(parse(
      R"({"siteId":9,"chainId":"c1","exitNode":{"publicKey":"k","endpoint":"e:21820","relayPort":0}})"));
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->ExitNode.Endpoint, "e:21820");
  auto nodes = DecodeData<ExitNodeData>(parse(
      R"({"exitNodes":[{"exitNodeId":1,"exitNodeName":"a","endpoint":"a:1","weight":1.25,"wasPreviouslyConnected":false}],"chainId":"x"})"));
  ASSERT_TRUE(nodes);
  EXPECT_DOUBLE_EQ(nodes->ExitNodes[0].Weight, 1.25);
  auto sync = DecodeData<SyncData>(parse(R"({"sites":[],"exitNodes":[{"endpoint":"e","relayPort":0,"publicKey":"k","siteIds":[1,2]}]})"));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->ExitNodes[0].SiteIds, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(sync->ExitNode.has_value());
  auto update = DecodeData<UpdatePeerData>(parse(R"({"siteId":1,"oldRemoteSubnets":["a"],"newRemoteSubnets":["b"],"newAliases":[{"alias":"x","aliasAddress":"y"}]})"));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->NewAliases[0].Name, "x");
  EXPECT_TRUE(DecodeData<ExitNodeUpdateData>(Json()).has_value());  // no payload at all
}

TEST(Messages, AuthErrorIsFoundThroughWrapping) {
  Error err = Error::Wrap("failed to get token", MakeAuthError(403, "forbidden"));
  EXPECT_EQ(err.message(), "failed to get token: authentication error (status 403): forbidden");
  const auto* auth = err.As<AuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->StatusCode, 403);
  EXPECT_EQ(auth->Message, "forbidden");
}

TEST(Messages, ChainIdsAreSixteenRandomHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = generateChainId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Messages, GoValueRendersLikeGo) {
  Json data = parse(R"({"userToken":"u","b":[1,"x",true,null],"a":{"z":1.5,"y":1700000000},"secretKey":"s"})");
  EXPECT_EQ(GoValue(data), "map[a:map[y:1700000000 z:1.5] b:[1 x true <nil>] secretKey:s userToken:u]");
  EXPECT_EQ(GoValue(data, /*wireNumbers=*/true, /*redact=*/true),
            "map[a:map[y:1.7e+09 z:1.5] b:[1 x true <nil>] secretKey:***REDACTED*** userToken:***REDACTED***]");
  WSMessage ping{"client/ping", parse(R"({"timestamp":1700000000,"userToken":"secret-ish"})"), 3};
  EXPECT_EQ(FormatEnvelope(ping),
            "{Type:client/ping Data:map[timestamp:1700000000 userToken:***REDACTED***] ConfigVersion:3}");
}

}  // namespace
}  // namespace norvan::websocket
