/*
 * Checks how a partial site update is merged into a stored site, and how a synced site is compared
 * with the stored one to decide whether it changed. Both tests start from the same fully filled
 * site and alter a copy, so a difference in the outcome comes from the altered field. The two
 * functions treat a field the server left out as "no news", while an explicit empty list is a
 * value of its own.
 */
#include "client/site_merge.h"

#include <gtest/gtest.h>

namespace norvan::client {
namespace {

using websocket::Alias;
using websocket::SiteConfig;

// Every field the tests look at is filled, so a merge that wrongly clears one is noticed. Two
// subnets are needed for the reordering and duplicate cases below.
SiteConfig stored() {
  SiteConfig s;
  s.SiteID = 1;
  s.Name = "lab";
  s.Endpoint = "198.51.100.1:51820";
  s.LocalEndpoints = {"192.168.1.2:51820"};
  s.PublicKey = "key";
  s.ServerIP = "100.89.1.1";
  s.ServerPort = 51820;
  s.RemoteSubnets = std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"};
  s.AllowedIps = {"10.1.0.0/16"};
  s.Aliases = std::vector<Alias>{{"a.lab", "10.1.0.5"}};
  return s;
}

TEST(MergeSite, TakesWhatTheUpdateCarriesAndKeepsTheRest) {
  SiteConfig update;
  update.SiteID = 1;
  update.Endpoint = "203.0.113.9:51820";
  update.Name = "renamed";                       // never taken
  update.LocalEndpoints = {"192.168.9.9:1"};     // never taken
  update.RemoteSubnets = std::vector<std::string>{};  // explicit empty list replaces
  SiteConfig merged = MergeSite(stored(), update);
  EXPECT_EQ("203.0.113.9:51820", merged.Endpoint);
  EXPECT_EQ("lab", merged.Name);
  EXPECT_EQ(std::vector<std::string>{"192.168.1.2:51820"}, merged.LocalEndpoints);
  EXPECT_EQ("key", merged.PublicKey);
  // The update leaves the port at its default, which must not overwrite the stored one.
  EXPECT_EQ(51820, merged.ServerPort);
  ASSERT_TRUE(merged.RemoteSubnets.has_value());
  EXPECT_TRUE(merged.RemoteSubnets->empty());
  ASSERT_TRUE(merged.Aliases.has_value());  // absent key keeps the stored list
  EXPECT_EQ(1u, merged.Aliases->size());
  EXPECT_EQ(std::vector<std::string>{"10.1.0.0/16"}, merged.AllowedIps);
}

TEST(SiteChanged, ComparesOnlyWhatTheSyncCarries) {
  struct Case {
    const char* name;
    std::function<void(SiteConfig&)> change;
    bool changed;
  };
  // Lists are compared regardless of order but with duplicates counted. The duplicate case has two
  // entries, as the stored list does, and both occur in it, so comparing lengths or mere
  // membership would miss the change.
  std::vector<Case> cases = {
      {"same site", [](SiteConfig&) {}, false},
      {"nothing carried", [](SiteConfig& s) {
         // Resetting wipes the ID too, so it has to be put back afterwards.
         s = SiteConfig();
         s.SiteID = 1;
       }, false},
      {"subnets reordered",
       [](SiteConfig& s) { s.RemoteSubnets = std::vector<std::string>{"10.2.0.0/16", "10.1.0.0/16"}; }, false},
      {"new endpoint", [](SiteConfig& s) { s.Endpoint = "203.0.113.9:51820"; }, true},
      {"new relay", [](SiteConfig& s) { s.RelayEndpoint = "relay.example"; }, true},
      {"new port", [](SiteConfig& s) { s.ServerPort = 1; }, true},
      {"subnet dropped", [](SiteConfig& s) { s.RemoteSubnets = std::vector<std::string>{"10.1.0.0/16"}; }, true},
      {"duplicate subnet",
       [](SiteConfig& s) { s.RemoteSubnets = std::vector<std::string>{"10.1.0.0/16", "10.1.0.0/16"}; }, true},
      {"empty subnet list", [](SiteConfig& s) { s.RemoteSubnets = std::vector<std::string>{}; }, true},
      {"alias moved", [](SiteConfig& s) { s.Aliases = std::vector<Alias>{{"a.lab", "10.1.0.6"}}; }, true},
      {"local endpoints ignored", [](SiteConfig& s) { s.LocalEndpoints = {"x"}; }, false},
      {"name ignored", [](SiteConfig& s) { s.Name = "other"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    SiteConfig expected = stored();
    c.change(expected);
    EXPECT_EQ(c.changed, SiteChanged(stored(), expected)) << c.name;
  }
}

}  // namespace
}  // namespace norvan::client
