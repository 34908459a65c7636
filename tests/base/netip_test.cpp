/*
 * Checks how addresses, address-port pairs and prefixes are read from text, printed back and
 * compared. Cases parse a string and compare the printed form, the parsed parts or the error text,
 * so reader and printer are held to one canonical spelling. IPv4 and IPv4-mapped IPv6 addresses
 * are kept distinct until Unmap is called, and prefix matching follows that rule.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace norvan {
namespace {

TEST(NetIP, ParseAndCanonicalText) {
  // Of two equally long zero runs the first is shortened, so 2001:db8:0:0:1:0:0:1 prints as
  // 2001:db8::1:0:0:1, while a lone zero group stays written out.
  struct Case {
    const char* in;
    const char* want;  // nullptr: must not parse
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::2", "::2"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::", "fe80::"},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"256.0.0.1", nullptr},
      {"", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    if (!c.want) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->ToString(), c.want);
  }
  auto mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IPAddr::V4(10, 1, 2, 3));
  EXPECT_NE(mapped, IPAddr::V4(10, 1, 2, 3));  // an IPv4 rule never matches a mapped address
}

TEST(NetIP, AddrPortAndHostPort) {
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:53")->ToString(), "1.2.3.4:53");
  EXPECT_EQ(AddrPort::Parse("[2001:db8::1]:51820")->ToString(), "[2001:db8::1]:51820");
  // Without brackets the port cannot be told from a last address group, so this is refused.
  EXPECT_FALSE(AddrPort::Parse("2001:db8::1:53"));
  EXPECT_FALSE(AddrPort::Parse("[1.2.3.4]:53"));
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536"));
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4"));

  auto hp = SplitHostPort("[::1]:53");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, "53");
  EXPECT_EQ(SplitHostPort("example.com:443")->first, "example.com");
  EXPECT_EQ(SplitHostPort("example.com").error().message(),
            "address example.com: missing port in address");
  EXPECT_EQ(SplitHostPort("::1").error().message(), "address ::1: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("host", "53"), "host:53");
}

TEST(NetIP, Prefixes) {
  auto p = *Prefix::Parse("10.1.2.3/16");
  EXPECT_EQ(p.ToString(), "10.1.2.3/16");
  EXPECT_EQ(p.Masked().ToString(), "10.1.0.0/16");
  EXPECT_TRUE(p.Contains(*IPAddr::Parse("10.1.200.1")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("10.2.0.1")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("::ffff:10.1.0.1")));
  // A /33 reaches one bit into the third group: 7fff has that bit clear like the prefix and
  // matches, 8000 has it set and does not.
  auto p6 = *Prefix::Parse("2001:db8::/33");
  EXPECT_TRUE(p6.Contains(*IPAddr::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(p6.Contains(*IPAddr::Parse("2001:db8:8000::1")));
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(IPAddr::V4(8, 8, 8, 8)));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "10.0.0.0/08", "x/8", "::/129"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
  EXPECT_EQ(Prefix::ParseCIDR("bogus").error().message(), "invalid CIDR address: bogus");
}

}  // namespace
}  // namespace norvan
