/*
 * Checks how an endpoint written as a name, an address or a URL becomes a plain address with its
 * optional port. Literals must pass through without a query, while names go to the listed upstream
 * servers in turn until one answers. Local DNSResponder instances and a closed port play those
 * servers, so address preference, fallback and error texts can be checked without outside DNS. The
 * last test covers the system resolver.
 */
#include "util/resolve.h"

#include <gtest/gtest.h>

#include "util/dns_responder.h"

namespace norvan::util {
namespace {

using testing::DNSResponder;
using namespace std::chrono_literals;

// A loopback UDP port with nobody listening: queries to it are refused at once.
std::string closedPort() {
  (void)InitSockets();
  // Binding to port 0 lets the kernel pick a free port. The socket is closed when the function
  // returns, which leaves the number with nobody behind it.
  UniqueSocket fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

TEST(ResolveDomainUpstream, LiteralsComeBackWithoutAnyQuery) {
  DNSResponder server({.v4 = {IPAddr::V4(192, 0, 2, 1)}});
  std::vector<std::string> upstream{server.addr().ToString()};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"  https://10.0.0.1:443/ ", "10.0.0.1:443"},
      {"http://[2001:DB8:0::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
  };
  // Both functions must agree on literals: spaces, scheme and trailing slash go, IPv6 is shortened
  // and lower-cased, and brackets stay only where a port follows.
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveDomainUpstream(c.in, upstream).value(), c.out) << c.in;
    EXPECT_EQ(ResolveDomain(c.in).value(), c.out) << c.in;
  }
  EXPECT_EQ(server.queries(), 0);
}

TEST(ResolveDomainUpstream, PrefersIPv4WhateverTheAnswerOrder) {
  // The A reply is held until the AAAA query has been answered, so the IPv6 address arrives first.
  // The expected result is still the first IPv4 address in the list, with the port from the URL.
  DNSResponder server({.v4 = {IPAddr::V4(192, 0, 2, 10), IPAddr::V4(192, 0, 2, 11)},
                       .v6 = {*IPAddr::Parse("2001:db8::10")},
                       .aaaaFirst = true,
                       .decoyFirst = true});
  auto r = ResolveDomainUpstream("https://vpn.test:443/", {server.addr().ToString()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "192.0.2.10:443");
}

TEST(ResolveDomainUpstream, IPv6OnlyNamesAreBracketedWithTheirPort) {
  DNSResponder server({.v6 = {*IPAddr::Parse("2001:db8::10")}});
  // Without brackets the port could not be told from the colons of the address.
  EXPECT_EQ(ResolveDomainUpstream("site.test:51820", {server.addr().ToString()}).value(),
            "[2001:db8::10]:51820");
  EXPECT_EQ(ResolveDomainUpstream("site.test", {server.addr().ToString()}).value(), "2001:db8::10");
}

TEST(ResolveDomainUpstream, FallsThroughToTheNextServer) {
  DNSResponder second({.v4 = {IPAddr::V4(198, 51, 100, 4)}});
  // The first server refuses the query, and that failure must not end the lookup while another
  // server is left.
  auto r = ResolveDomainUpstream("vpn.test", {closedPort(), second.addr().ToString()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "198.51.100.4");
}

TEST(ResolveDomainUpstream, ReportsTheLastServersError) {
  std::string down = closedPort();
  DNSResponder nx({.rcode = 3});
  // Both servers fail, and only the NXDOMAIN of the second may appear in the message.
  auto r = ResolveDomainUpstream("gone.test", {down, nx.addr().ToString()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "DNS lookup failed using all upstream servers: lookup gone.test on " +
                                     nx.addr().ToString() + ": no such host");

  r = ResolveDomainUpstream("gone.test", {down}, {.timeout = 200ms, .attempts = 1});
  ASSERT_FALSE(r.has_value());
  // Only the beginning is compared here, because the rest depends on how the platform reports a
  // refused UDP query.
  EXPECT_TRUE(r.error().message().starts_with("DNS lookup failed using all upstream servers: lookup gone.test on " + down + ": "))
      << r.error().message();
#ifndef _WIN32
  // The refusal (the kernel's ICMP port unreachable) shows on whichever socket call meets it
  // first. Wine reports none on UDP sockets, so there the attempt simply times out.
  EXPECT_NE(r.error().message().find(" udp 127.0.0.1:"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": connection refused")) << r.error().message();
#endif
}

TEST(ResolveDomain, UsesTheSystemResolver) {
  EXPECT_EQ(ResolveDomain("localhost:8080").value(), "127.0.0.1:8080");
  // With an empty server list the name goes to the system resolver instead of failing.
  EXPECT_EQ(ResolveDomainUpstream("http://localhost/", {}).value(), "127.0.0.1");
}

}  // namespace
}  // namespace norvan::util
