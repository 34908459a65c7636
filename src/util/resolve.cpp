/*
 * Turns an endpoint text into the text of one IP address, with the port put back when the input
 * had one. Both public paths split off the host and return at once if it is an address literal;
 * otherwise they collect addresses, from getaddrinfo or from the listed DNS servers in turn, and
 * pickAddress chooses one. A DNS server given by name is itself found through ResolveDomain, which
 * uses only getaddrinfo, so the two paths cannot recurse endlessly. Nothing is kept between calls.
 */
#include "util/resolve.h"


#include <memory>

#include "base/gofmt.h"
#include "base/netip.h"
#include "base/socket.h"

namespace norvan::util {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

struct Endpoint {
  std::string host;  // as split; name lookups use it
  std::string port;  // empty when the text had none
};

Endpoint normalise(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.ends_with('/')) s.remove_suffix(1);
  auto split = SplitHostPort(s);
  if (!split) return {std::string(s), {}};
  return {split->first, split->second};
}

// The address literal inside an optionally bracketed host, if it is one.
std::optional<IPAddr> literal(std::string_view host) {
  // Brackets are still present when the text had no port, as in "[2001:db8::1]", because normalise
  // then keeps the text whole.
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.starts_with('[')) host.remove_prefix(1);
  return IPAddr::Parse(host);
}

std::string join(const std::string& address, const std::string& port) {
  if (port.empty()) return address;
  // An IPv6 address needs brackets to keep its own colons apart from the port: 2001:db8::1 with
  // 443 becomes [2001:db8::1]:443.
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

// The first IPv4 address (IPv4-mapped ones included), else the first address.
Result<std::string> pickAddress(const std::vector<IPAddr>& addrs, const Endpoint& ep) {
  if (addrs.empty()) return Failf("no IP addresses found for domain {}", ep.host);
  for (const auto& a : addrs) {
    if (a.Is4() || a.Is4In6()) return join(a.Unmap().ToString(), ep.port);
  }
  return join(addrs.front().ToString(), ep.port);
}

// "8.8.8.8" -> 8.8.8.8:53, "2001:db8::53" -> [2001:db8::53]:53, "1.1.1.1:5353" as given.
std::string withDefaultPort(const std::string& server) {
  if (SplitHostPort(server)) return server;
  if (server.find(':') == std::string::npos) return server + ":53";
  return "[" + server + "]:53";
}

Result<std::vector<IPAddr>> lookupThrough(const std::string& serverText, const std::string& host,
                                          const DNSLookupOptions& options) {
  std::string withPort = withDefaultPort(serverText);
  auto server = AddrPort::Parse(withPort);
  if (!server) {
    // A server given by name is found through the system resolver first.
    auto split = SplitHostPort(withPort);
    if (!split) return std::unexpected(split.error());
    // ResolveDomain keeps the port, so the result is again address and port, as AddrPort::Parse
    // needs. The time-out in options does not bound this lookup.
    auto resolved = ResolveDomain(withPort);
    if (!resolved) return std::unexpected(resolved.error());
    server = AddrPort::Parse(*resolved);
    if (!server) return Failf("invalid DNS server address {}", serverText);
  }
  return DNSLookupIP(host, *server, options);
}

Result<std::vector<IPAddr>> systemLookup(const std::string& host) {
  if (auto st = InitSockets(); !st) return Fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : AddrInfoErrorText(rc);
    return Failf("lookup {}: {}", host, why);
  }
  // Created only after the error check, because getaddrinfo hands over a list to free only on
  // success.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::vector<IPAddr> out;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto [ip, port] = IPAddr::FromSockaddr(ai->ai_addr);
    if (ip.IsValid()) out.push_back(ip);
  }
  return out;
}

}  // namespace

Result<std::string> ResolveDomainUpstream(std::string_view endpoint,
                                          const std::vector<std::string>& upstreamServers) {
  return ResolveDomainUpstream(endpoint, upstreamServers, DNSLookupOptions{});
}

Result<std::string> ResolveDomainUpstream(std::string_view endpoint,
                                          const std::vector<std::string>& upstreamServers,
                                          const DNSLookupOptions& options) {
  Endpoint ep = normalise(endpoint);
  if (auto ip = literal(ep.host)) return join(ip->ToString(), ep.port);

  if (upstreamServers.empty()) return ResolveDomain(endpoint);

  std::optional<Error> lastErr;
  for (const auto& server : upstreamServers) {
    auto addrs = lookupThrough(server, ep.host, options);
    // The first server whose lookup succeeds decides. Any error, "no such host" included, moves on
    // to the next server, so the waits of failing servers add up.
    if (addrs) return pickAddress(*addrs, ep);
    lastErr = addrs.error();
  }
  // The list is not empty here, so the loop has set lastErr; it holds the last server's error
  // only.
  return Failf("DNS lookup failed using all upstream servers: {}", *lastErr);
}

Result<std::string> ResolveDomain(std::string_view endpoint) {
  Endpoint ep = normalise(endpoint);
  if (auto ip = literal(ep.host)) return join(ip->ToString(), ep.port);
  auto addrs = systemLookup(ep.host);
  if (!addrs) return Failf("DNS lookup failed: {}", addrs.error());
  return pickAddress(*addrs, ep);
}

}  // namespace norvan::util
