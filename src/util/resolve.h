// Turning an endpoint text ("https://vpn.example.com:443/", "[2001:db8::1]:51820",
// "10.0.0.1") into an address text, through chosen DNS servers or the system resolver.
// IPv4 is preferred whenever the name has an IPv4 address; literals are never looked up.
//
// Threads: stateless; lookups block the calling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "util/dns_client.h"

namespace norvan::util {

// Through `upstreamServers` ("8.8.8.8", "1.1.1.1:53", "2001:db8::53") in order when the list
// is non-empty, else through the system resolver. Errors: "DNS lookup failed using all
// upstream servers: %v", "DNS lookup failed: %v", "no IP addresses found for domain %s".
Result<std::string> ResolveDomainUpstream(std::string_view endpoint,
                                          const std::vector<std::string>& upstreamServers);
// The same with the per-server query options given (tests use short time-outs).
Result<std::string> ResolveDomainUpstream(std::string_view endpoint,
                                          const std::vector<std::string>& upstreamServers,
                                          const DNSLookupOptions& options);

// Always through the system resolver (getaddrinfo).
Result<std::string> ResolveDomain(std::string_view endpoint);

}  // namespace norvan::util
