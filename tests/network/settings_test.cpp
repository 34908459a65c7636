/*
 * Checks the in-memory record of network settings: how addresses, routes, DNS servers and the MTU
 * enter and leave it, and how it turns into JSON. The functions under test change one shared
 * record and GetSettings returns a copy, so the fixture clears the record before each test. Log
 * lines are captured in memory, because a repeated add or remove also succeeds and only its log
 * line tells it from a real change.
 */
#include "network/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "logger/ring.h"

namespace norvan::network {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetOutput(out_);
    ClearNetworkSettings();
    // Has to come last: clearing the settings logs a line of its own, which would otherwise stand
    // in every test's captured text.
    out_->Clear();
  }
  std::shared_ptr<logger::StringWriter> out_ = std::make_shared<logger::StringWriter>();
};

TEST_F(SettingsTest, EmptyRecordHasNoMembers) {
  nlohmann::json j = GetSettings();
  // Unset members are left out, so the result is {} rather than null or an object of empty lists.
  EXPECT_EQ(j, nlohmann::json::object());
}

TEST_F(SettingsTest, SecondaryAddressNeedsPrimary) {
  auto st = AddIPv4Address("100.64.0.9", "255.255.255.255");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "cannot add secondary IPv4 address 100.64.0.9: no primary address configured yet");
  EXPECT_TRUE(GetSettings().IPv4Addresses.empty());

  SetIPv4Settings({"100.64.0.2"}, {"255.255.0.0"});
  ASSERT_TRUE(AddIPv4Address("100.64.0.9", "255.255.255.255"));
  // Adding the same address again succeeds but stores nothing; the list below still has two
  // entries.
  ASSERT_TRUE(AddIPv4Address("100.64.0.9", "255.255.255.255"));
  EXPECT_EQ(GetSettings().IPv4Addresses, (std::vector<std::string>{"100.64.0.2", "100.64.0.9"}));
  RemoveIPv4Address("100.64.0.2");
  EXPECT_EQ(GetSettings().IPv4Addresses, std::vector<std::string>{"100.64.0.9"});
  EXPECT_EQ(GetSettings().IPv4SubnetMasks, std::vector<std::string>{"255.255.255.255"});
  std::string log = out_->Text();
  EXPECT_NE(log.find("IPv4 address already exists: 100.64.0.9"), std::string::npos);
  EXPECT_NE(log.find("Added IPv4 address: 100.64.0.9/255.255.255.255"), std::string::npos);
  EXPECT_NE(log.find("Removed IPv4 address: 100.64.0.2"), std::string::npos);
}

TEST_F(SettingsTest, RoutesRecordedOnceAndRemovedWithTheirLogLines) {
  ASSERT_TRUE(AddRouteForNetworkConfigWithGateway("10.1.2.3/16", ""));
  ASSERT_TRUE(AddRouteForNetworkConfigWithGateway("10.1.0.0/16", ""));
  auto s = GetSettings();
  ASSERT_EQ(s.IPv4IncludedRoutes.size(), 1u);
  EXPECT_EQ(s.IPv4IncludedRoutes[0].DestinationAddress, "10.1.0.0");
  EXPECT_EQ(s.IPv4IncludedRoutes[0].SubnetMask, "255.255.0.0");
  std::string log = out_->Text();
  EXPECT_NE(log.find("Added IPv4 included route: {DestinationAddress:10.1.0.0 SubnetMask:255.255.0.0 "
                     "GatewayAddress: IsDefault:false}"),
            std::string::npos);
  EXPECT_NE(log.find("IPv4 included route already exists: {DestinationAddress:10.1.0.0"), std::string::npos);

  out_->Clear();
  ASSERT_TRUE(RemoveRouteForNetworkConfigWithGateway("10.1.0.0/16", ""));
  // Removing a route that is no longer recorded still reports success and only logs that it was
  // not found.
  ASSERT_TRUE(RemoveRouteForNetworkConfigWithGateway("10.1.0.0/16", ""));
  log = out_->Text();
  EXPECT_NE(log.find("Removed IPv4 included route: {DestinationAddress:10.1.0.0"), std::string::npos);
  EXPECT_NE(log.find("IPv4 included route not found for removal: {DestinationAddress:10.1.0.0"),
            std::string::npos);
  EXPECT_EQ(AddRouteForNetworkConfigWithGateway("10.1.0.0/33", "").error().message(),
            "failed to parse subnet 10.1.0.0/33: invalid CIDR address: 10.1.0.0/33");
}

TEST_F(SettingsTest, JsonOmitsEmptyMembersAndNeverCarriesUnusedKeys) {
  SetIPv4Settings({"100.64.0.2"}, {"255.255.0.0"});
  SetDNSServers({"100.64.0.1"});
  SetMTU(1280);
  ASSERT_TRUE(AddRouteForNetworkConfigWithGateway("10.51.0.0/16", ""));
  nlohmann::json j = GetSettings();
  // Comparing parsed JSON ignores the order of keys. The route has no gateway and is not a default
  // route, and neither member appears.
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "mtu": 1280, "dns_servers": ["100.64.0.1"], "ipv4_addresses": ["100.64.0.2"],
    "ipv4_subnet_masks": ["255.255.0.0"],
    "ipv4_included_routes": [{"destination_address": "10.51.0.0", "subnet_mask": "255.255.0.0"}]})"));
  EXPECT_FALSE(j.contains("tunnel_remote_address"));
  EXPECT_FALSE(j.contains("ipv4_excluded_routes"));
  EXPECT_NE(out_->Text().find("Set IPv4 addresses: [100.64.0.2], subnet masks: [255.255.0.0]"), std::string::npos);
  EXPECT_NE(out_->Text().find("Set DNS servers: [100.64.0.1]"), std::string::npos);

  // A snapshot is the caller's own.
  auto snap = GetSettings();
  ClearNetworkSettings();
  EXPECT_EQ(snap.IPv4Addresses.size(), 1u);
  EXPECT_NE(out_->Text().find("Cleared all network settings"), std::string::npos);
}

TEST(MaskText, FromPrefixLength) {
  EXPECT_EQ(MaskText(*Prefix::Parse("10.0.0.0/16")), "255.255.0.0");
  EXPECT_EQ(MaskText(*Prefix::Parse("10.0.0.1/32")), "255.255.255.255");
  EXPECT_EQ(MaskText(*Prefix::Parse("0.0.0.0/0")), "0.0.0.0");
  // A prefix that ends inside a byte: 20 bits are two full bytes and four bits of the third,
  // 11110000 or 240.
  EXPECT_EQ(MaskText(*Prefix::Parse("10.0.0.0/20")), "255.255.240.0");
  EXPECT_EQ(MaskText(*Prefix::Parse("2001:db8::/64")), "ffff:ffff:ffff:ffff::");
}

}  // namespace
}  // namespace norvan::network
