/*
 * Exercises the DNS client from the bytes up: building a query and matching responses against it
 * in memory, then one exchange over UDP, then a whole lookup with its error texts. The network
 * tests run against a DNSResponder on loopback whose behaviour is fixed when it is constructed, so
 * each failure is produced on purpose. Queries from BuildDNSQuery feed both the matcher and the
 * exchange, and the matcher in turn judges what the exchange returned.
 */
#include "util/dns_client.h"

#include <random>

#include <gtest/gtest.h>

#include "util/dns_responder.h"

namespace norvan::util {
namespace {

using testing::DNSResponder;
using namespace std::chrono_literals;

// Makes the smallest acceptable response: the query itself with the response bit set in the flags
// and no answer records, since matching looks only at id, bit and question.
std::vector<uint8_t> responseTo(std::vector<uint8_t> query) {
  query[2] |= 0x80;
  return query;
}

TEST(DNSResponseMatchesQuery, RequiresIdResponseBitAndQuestion) {
  // The header takes 12 bytes and byte 12 is the length of the first label, so "Vpn" sits at 13 to
  // 15. The last four bytes are type and class, which puts the low byte of the type at size - 3.
  auto q = BuildDNSQuery("Vpn.Example.com", kDNSTypeA).value();
  auto ok = responseTo(q);

  auto otherId = ok;
  otherId[1] ^= 1;
  auto notResponse = q;
  auto otherType = ok;
  otherType[otherType.size() - 3] = 28;
  auto otherCase = ok;
  otherCase[13] = 'v';  // "Vpn" -> "vpn": names compare without regard to case
  auto otherName = ok;
  otherName[14] = 'x';
  auto truncated = std::vector<uint8_t>(ok.begin(), ok.end() - 3);
  // The response question given as a compression pointer back to itself: no match, no loop.
  auto looping = std::vector<uint8_t>(ok.begin(), ok.begin() + 12);
  // 0xC00C points to offset 12, the very place where it stands; type and class follow it.
  looping.insert(looping.end(), {0xC0, 0x0C, 0, 1, 0, 1});

  struct Case {
    const char* name;
    std::vector<uint8_t> response;
    bool match;
  } cases[] = {
      {"answer", ok, true},
      {"case differs", otherCase, true},
      {"other id", otherId, false},
      {"query echoed", notResponse, false},
      {"other type", otherType, false},
      {"other name", otherName, false},
      {"truncated question", truncated, false},
      {"pointer loop", looping, false},
      {"header only", std::vector<uint8_t>(ok.begin(), ok.begin() + 12), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DNSResponseMatchesQuery(q, c.response), c.match) << c.name;
}

TEST(DNSResponseMatchesQuery, SurvivesRandomBytes) {
  auto q = BuildDNSQuery("example.com", kDNSTypeAAAA).value();
  // The fixed seed makes every run try the same inputs.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> r(rng() % 64);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    // Every other round gets the right id, so that random bytes also reach the checks behind the
    // id comparison.
    if (r.size() >= 2 && i % 2) {
      r[0] = q[0];
      r[1] = q[1];
    }
    (void)DNSResponseMatchesQuery(q, r);
    (void)DNSResponseMatchesQuery(r, q);
  }
}

TEST(BuildDNSQuery, RejectsInvalidNames) {
  EXPECT_FALSE(BuildDNSQuery("", kDNSTypeA).has_value());
  // A DNS label may have at most 63 bytes.
  EXPECT_FALSE(BuildDNSQuery(std::string(64, 'a') + ".com", kDNSTypeA).has_value());
  auto q = BuildDNSQuery("a.example", kDNSTypeA).value();
  EXPECT_EQ(q[2] & 0x01, 1) << "recursion desired";
}

TEST(DNSExchange, SkipsDecoysAndReturnsTheAnswer) {
  // The decoy differs from the real reply in its id, so an exchange returning the first datagram
  // would fail the match below.
  DNSResponder server({.v4 = {IPAddr::V4(192, 0, 2, 7)}, .decoyFirst = true});
  auto q = BuildDNSQuery("host.test", kDNSTypeA).value();
  auto r = DNSExchange(q, server.addr(), 2s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(DNSResponseMatchesQuery(q, *r));
}

TEST(DNSExchange, TimesOutWhenNothingMatches) {
  DNSResponder server({.silent = true});
  auto q = BuildDNSQuery("host.test", kDNSTypeA).value();
  auto start = MonoClock::now();
  auto r = DNSExchange(q, server.addr(), 150ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::Timeout));
  EXPECT_GE(MonoClock::now() - start, 150ms);
}

TEST(DNSLookupIP, ReportsGoResolverErrors) {
  DNSResponder nx({.rcode = 3});
  auto r = DNSLookupIP("missing.test", nx.addr());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lookup missing.test on " + nx.addr().ToString() + ": no such host");

  DNSResponder failing({.rcode = 2});
  r = DNSLookupIP("host.test", failing.addr(), {.timeout = 200ms, .attempts = 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lookup host.test on " + failing.addr().ToString() + ": server misbehaving");
  // One A and one AAAA query per attempt, over two attempts, make four.
  EXPECT_EQ(failing.queries(), 4) << "both queries asked again on the second attempt";

  DNSResponder silent({.silent = true});
  r = DNSLookupIP("host.test", silent.addr(), {.timeout = 100ms, .attempts = 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lookup host.test on " + silent.addr().ToString() + ": i/o timeout");
}

}  // namespace
}  // namespace norvan::util
