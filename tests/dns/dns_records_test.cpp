/*
 * Exercises the in-memory DNS record store and the free functions for name normalization, wildcard
 * matching, reverse names, address removal and picking an address from a subnet. Each store test
 * starts from a fresh store and runs adds, removals and lookups in sequence, so a later
 * expectation depends on the steps before it. Forward lookups have two kinds of negative answer,
 * which the tests keep apart: no value when the name is unknown, and an empty list when the name
 * exists without addresses of the asked family. The free functions are driven by tables or short
 * lists of inputs.
 */
#include "dns/dns_records.h"

#include <gtest/gtest.h>

namespace norvan::dns {
namespace {

IPAddr IP(const char* s) { return *IPAddr::Parse(s); }
// Keeps the written order, which matters because vectors compare element by element. Parse results
// are dereferenced unchecked, so each literal must be a valid address.
std::vector<IPAddr> IPs(std::initializer_list<const char*> l) {
  std::vector<IPAddr> out;
  for (auto* s : l) out.push_back(IP(s));
  return out;
}

TEST(DNSRecordStore, NamesAreCaseAndFinalDotInsensitive) {
  DNSRecordStore s;
  ASSERT_TRUE(s.AddRecord("Host.Corp", IP("10.0.0.5"), 3));
  for (const char* q : {"host.corp.", "HOST.CORP", "host.corp"}) {
    EXPECT_EQ(s.GetRecords(q, kTypeA), IPs({"10.0.0.5"})) << q;
  }
  EXPECT_EQ(s.GetSiteIdForDomain("HOST.corp."), 3);
  // The reverse entry holds the normalized name, in lower case with a final dot, and not the
  // "Host.Corp" that was added.
  EXPECT_EQ(s.GetPTRRecord("5.0.0.10.in-addr.arpa"), "host.corp.");
  EXPECT_EQ(NormalizeName("a\\."), "a\\..");  // an escaped final dot is part of the label
  // Here the two backslashes are one escaped backslash, so the dot after them is a real terminator
  // and no second one is added. In the case above a single backslash escapes the dot, so the name
  // still needs its terminator.
  EXPECT_EQ(NormalizeName("a\\\\."), "a\\\\.");
}

TEST(DNSRecordStore, FamiliesAndMappedAddresses) {
  DNSRecordStore s;
  ASSERT_TRUE(s.AddRecord("h.corp", IP("10.0.0.5"), 1));
  ASSERT_TRUE(s.AddRecord("h.corp", IP("::ffff:10.0.0.6"), 1));  // IPv4 in 16 bytes: an A record
  ASSERT_TRUE(s.AddRecord("h.corp", IP("::ffff:10.0.0.5"), 2));  // equal to 10.0.0.5: only an owner
  ASSERT_TRUE(s.AddRecord("h.corp", IP("fd00::5"), 1));
  auto a = s.GetRecords("h.corp", kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(s.GetRecords("h.corp", kTypeAAAA), IPs({"fd00::5"}));
  EXPECT_EQ(s.GetPTRRecord("6.0.0.10.in-addr.arpa."), "h.corp.");

  ASSERT_TRUE(s.AddRecord("v4only.corp", IP("10.0.0.7"), 1));
  auto aaaa = s.GetRecords("v4only.corp", kTypeAAAA);
  ASSERT_TRUE(aaaa);  // the name exists...
  EXPECT_TRUE(aaaa->empty());  // ...without AAAA records
  EXPECT_FALSE(s.GetRecords("missing.corp", kTypeA));

  EXPECT_EQ(s.AddRecord("bad.corp", IPAddr(), 1).error().message(), "invalid IP address: <nil>");
  // The refused add must leave no trace: had it created an empty set first, this lookup would
  // return an empty list instead of no value.
  EXPECT_FALSE(s.GetRecords("bad.corp", kTypeA));
}

TEST(DNSRecordStore, OwnershipAcrossSites) {
  DNSRecordStore s;
  ASSERT_TRUE(s.AddRecord("db.corp", IP("10.0.0.9"), 1));
  ASSERT_TRUE(s.AddRecord("db.corp", IP("10.0.0.9"), 2));
  EXPECT_EQ(s.GetSiteIdForDomain("db.corp"), 1);  // the creator keeps the set

  s.RemoveRecordForSite("db.corp", IP("10.0.0.9"), 1);
  EXPECT_EQ(s.GetRecords("db.corp", kTypeA), IPs({"10.0.0.9"}));
  s.RemoveRecordForSite("db.corp", IP("10.0.0.9"), 7);  // not an owner: nothing changes
  EXPECT_EQ(s.GetRecords("db.corp", kTypeA), IPs({"10.0.0.9"}));
  s.RemoveRecordForSite("db.corp", IP("10.0.0.9"), 2);
  EXPECT_FALSE(s.GetRecords("db.corp", kTypeA));  // the set went with its last address
  EXPECT_FALSE(s.GetPTRRecord("9.0.0.10.in-addr.arpa."));

  // RemoveRecord ignores owners.
  ASSERT_TRUE(s.AddRecord("db.corp", IP("10.0.0.9"), 1));
  ASSERT_TRUE(s.AddRecord("db.corp", IP("10.0.0.9"), 2));
  s.RemoveRecord("db.corp", IP("10.0.0.9"));
  EXPECT_FALSE(s.GetRecords("db.corp", kTypeA));

  // Without an address: the site's addresses go, the others stay.
  ASSERT_TRUE(s.AddRecord("mix.corp", IP("10.0.1.1"), 1));
  ASSERT_TRUE(s.AddRecord("mix.corp", IP("10.0.1.2"), 2));
  ASSERT_TRUE(s.AddRecord("mix.corp", IP("fd00::1"), 1));
  s.RemoveRecordForSite("mix.corp", std::nullopt, 1);
  EXPECT_EQ(s.GetRecords("mix.corp", kTypeA), IPs({"10.0.1.2"}));
  // The remaining A record keeps the name alive, so the AAAA answer is an empty list and not a
  // missing name.
  EXPECT_EQ(s.GetRecords("mix.corp", kTypeAAAA), std::vector<IPAddr>{});
  EXPECT_FALSE(s.GetPTRRecord("1.1.0.10.in-addr.arpa."));
  EXPECT_EQ(s.GetPTRRecord("2.1.0.10.in-addr.arpa."), "mix.corp.");
  s.RemoveRecord("mix.corp", std::nullopt);
  EXPECT_FALSE(s.GetRecords("mix.corp", kTypeA));
  EXPECT_FALSE(s.GetPTRRecord("2.1.0.10.in-addr.arpa."));

  s.RemoveRecord("never.corp", IP("10.9.9.9"));  // silent
}

TEST(DNSRecordStore, PTRFollowsTheLastName) {
  DNSRecordStore s;
  ASSERT_TRUE(s.AddRecord("first.corp", IP("10.0.0.1"), 1));
  ASSERT_TRUE(s.AddRecord("second.corp", IP("10.0.0.1"), 1));
  // An address has one reverse entry, and the latest name to gain the address takes it over.
  EXPECT_EQ(s.GetPTRRecord("1.0.0.10.in-addr.arpa."), "second.corp.");
  // Re-adding an address already present leaves the reverse entry where it is.
  ASSERT_TRUE(s.AddRecord("first.corp", IP("10.0.0.1"), 2));
  EXPECT_EQ(s.GetPTRRecord("1.0.0.10.in-addr.arpa."), "second.corp.");
  // Removing the first name keeps the second's reverse entry.
  s.RemoveRecord("first.corp", IP("10.0.0.1"));
  EXPECT_EQ(s.GetPTRRecord("1.0.0.10.in-addr.arpa."), "second.corp.");
  EXPECT_TRUE(s.HasPTRRecord("1.0.0.10.in-addr.arpa"));
  s.RemoveRecord("second.corp", std::nullopt);
  EXPECT_FALSE(s.HasPTRRecord("1.0.0.10.in-addr.arpa"));

  // Wildcard names never answer PTR queries.
  ASSERT_TRUE(s.AddRecord("*.corp", IP("10.0.0.2"), 1));
  EXPECT_FALSE(s.GetPTRRecord("2.0.0.10.in-addr.arpa."));
  // IPv6 reverse names.
  ASSERT_TRUE(s.AddRecord("six.corp", IP("fd00::1"), 1));
  EXPECT_EQ(s.GetPTRRecord("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa."),
            "six.corp.");
}

TEST(DNSRecordStore, WildcardSets) {
  DNSRecordStore s;
  ASSERT_TRUE(s.AddRecord("*.corp", IP("10.0.0.1"), 4));
  ASSERT_TRUE(s.AddRecord("*.a.corp", IP("10.0.0.2"), 5));
  // A star also spans dots, so x.a.corp matches both patterns and the answer merges their
  // addresses.
  auto both = s.GetRecords("x.a.corp", kTypeA);
  ASSERT_TRUE(both);
  // The test relies on no order between merged sets, so it sorts before comparing.
  std::sort(both->begin(), both->end());
  EXPECT_EQ(*both, IPs({"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.GetRecords("b.corp", kTypeA), IPs({"10.0.0.1"}));
  // The leading star needs something to match, so *.corp does not cover corp itself.
  EXPECT_FALSE(s.GetRecords("corp", kTypeA));
  auto aaaa = s.GetRecords("b.corp", kTypeAAAA);
  ASSERT_TRUE(aaaa);
  // A matching pattern makes the name exist, so a family without addresses gives an empty list
  // here too.
  EXPECT_TRUE(aaaa->empty());
  EXPECT_TRUE(s.GetSiteIdForDomain("b.corp"));
  // An exact name hides the patterns.
  ASSERT_TRUE(s.AddRecord("exact.corp", IP("10.0.0.3"), 6));
  EXPECT_EQ(s.GetRecords("exact.corp", kTypeA), IPs({"10.0.0.3"}));
  EXPECT_EQ(s.GetSiteIdForDomain("exact.corp"), 6);
  s.RemoveRecordForSite("*.corp", IP("10.0.0.1"), 4);
  // Removing its only address drops the *.corp set, and the remaining *.a.corp does not match
  // b.corp, so the name is unknown again.
  EXPECT_FALSE(s.GetRecords("b.corp", kTypeA));
  s.Clear();
  EXPECT_FALSE(s.GetRecords("exact.corp", kTypeA));
}

// Patterns and names are passed already normalized. A leading star with text after it must take at
// least one character: in "..corp." it takes the first dot and ".corp." matches the rest, while
// ".corp." leaves it nothing. A lone star is the exception and matches even an empty name. The
// whole name must be used up, so "host.corp." does not match "host.corp.x.".
TEST(MatchWildcard, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.corp.", "a.corp.", true},
      {"*.corp.", "a.b.corp.", true},
      {"*.corp.", "corp.", false},
      {"*.corp.", ".corp.", false},  // the only character before the dot is the dot itself
      {"*.corp.", "..corp.", true},
      {"a*.corp.", "a.corp.", true},  // an inner star may match nothing
      {"a*.corp.", "abc.corp.", true},
      {"?.corp.", "x.corp.", true},
      {"?.corp.", "xy.corp.", false},
      {"h?st.corp.", "h.st.corp.", true},  // '?' matches a dot
      {"*", "", true},
      {"*", "anything.", true},
      {"host.corp.", "host.corp.", true},
      {"host.corp.", "host.corp.x.", false},
      {"*a*b*c*d*e*f*g*h*.", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.", false},
      {"", "", true},
      {"", "a.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchWildcard(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(ReverseDNSToIP, Table) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: none
  } cases[] = {
      {"4.3.2.1.in-addr.arpa", "1.2.3.4"},
      {"4.3.2.1.IN-ADDR.ARPA.", "1.2.3.4"},
      {"3.2.1.in-addr.arpa.", nullptr},
      {"5.4.3.2.1.in-addr.arpa.", nullptr},
      {"x.3.2.1.in-addr.arpa.", nullptr},
      {"256.3.2.1.in-addr.arpa.", nullptr},
      {"in-addr.arpa.", nullptr},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", "2001:db8::1"},
      {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", "2001:db8::"},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", nullptr},
      {"10.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", nullptr},
      {"host.corp.", nullptr},
  };
  for (const auto& c : cases) {
    auto got = reverseDNSToIP(c.name);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->ToString(), c.want);
    }
  }
}

TEST(RemoveIP, KeepsOrderAndMatchesMappedForm) {
  auto list = IPs({"10.0.0.1", "10.0.0.2", "::ffff:10.0.0.1", "10.0.0.3"});
  // Both the plain address at index 0 and its mapped form at index 2 are dropped by one call, and
  // the other two keep their order.
  EXPECT_EQ(removeIP(list, IP("10.0.0.1")), IPs({"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(removeIP(list, IP("10.9.9.9")), list);
}

TEST(PickIPFromSubnet, Table) {
  struct Case {
    const char* subnet;
    const char* want;  // address or the error text
    bool ok;
  } cases[] = {
      {"100.90.0.0/24", "100.90.0.1", true},
      {"100.90.0.7/24", "100.90.0.8", true},  // the written address, not the masked one
      {"10.0.0.255/24", "10.0.1.0", true},
      {"fd00::/64", "fd00::1", true},
      {"fd00::ffff/64", "fd00::1:0", true},
      {"255.255.255.255/32", "no valid IP address found in subnet: 255.255.255.255/32", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128",
       "no valid IP address found in subnet: ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", false},
      {"abc", "invalid subnet: invalid CIDR address: abc", false},
  };
  for (const auto& c : cases) {
    auto got = PickIPFromSubnet(c.subnet);
    if (c.ok) {
      ASSERT_TRUE(got) << c.subnet;
      EXPECT_EQ(got->ToString(), c.want);
    } else {
      ASSERT_FALSE(got) << c.subnet;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace norvan::dns
