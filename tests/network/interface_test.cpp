// The parts of the interface and route functions that fail before touching the system.
#include "network/interface.h"

#include <gtest/gtest.h>

#include "network/route.h"
#include "network/settings.h"

namespace norvan::network {
namespace {

TEST(NormalizeTunnelIPTest, Cases) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"100.64.0.2", "100.64.0.2/32", ""},
      {" 100.64.0.2/16\n", "100.64.0.2/16", ""},
      {"fd00::2", "fd00::2/128", ""},
      {"", "", "tunnel IP is empty"},
      {"  ", "", "tunnel IP is empty"},
      {"100.64.0.300/16", "", "invalid tunnel CIDR \"100.64.0.300/16\": invalid CIDR address: 100.64.0.300/16"},
      {"host", "",
       "invalid tunnel IP \"host\": missing prefix length or malformed address: ParseAddr(\"host\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeTunnelIP(c.in);
    if (c.error.empty()) {
      // value_or turns an unexpected error into a plain mismatch, so the remaining cases still
      // run.
      EXPECT_EQ(r.value_or("<error>"), c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(InterfaceFunctionsTest, ErrorsBeforeTheSystem) {
  // The record is shared by the whole process, so it is cleared before and after the test.
  ClearNetworkSettings();
  EXPECT_EQ(ConfigureInterface("", "100.64.0.300/16", 1280).error().message(),
            "invalid tunnel CIDR \"100.64.0.300/16\": invalid CIDR address: 100.64.0.300/16");
  EXPECT_EQ(AddSecondaryAddress("", "x/33").error().message(), "invalid IP address: invalid CIDR address: x/33");
  EXPECT_EQ(AddSystemRoute("10.0.0.0/40", "", "tun0").error().message(),
            "invalid destination address: invalid CIDR address: 10.0.0.0/40");
  EXPECT_EQ(AddSystemRoute("10.0.0.0/8", "", "").error().message(), "either gateway or interface must be specified");
  EXPECT_EQ(AddSystemRoute("10.0.0.0/8", "nope", "").error().message(), "invalid gateway address: nope");
  // fd00::1 parses as an address, so it gets past the check that stops "nope" and fails one step
  // later, at the conversion.
  EXPECT_EQ(AddSystemRoute("10.0.0.0/8", "fd00::1", "").error().message(), "failed to convert gateway IP");
  EXPECT_EQ(AddSystemRoute("10.0.0.0/8", "", "nosuch-if0").error().message(),
            "failed to get interface nosuch-if0: no such network interface");

  // With an empty interface name only the record changes.
  ASSERT_TRUE(ConfigureInterface("", "100.64.0.2/16", 1280));
  // The record holds the prefix as a mask: /16 becomes 255.255.0.0.
  EXPECT_EQ(GetSettings().IPv4SubnetMasks, std::vector<std::string>{"255.255.0.0"});
  ClearNetworkSettings();
}

}  // namespace
}  // namespace norvan::network
