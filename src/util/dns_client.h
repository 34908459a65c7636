// A small DNS client over UDP: builds queries with ldns, exchanges them with one server,
// and recognises the datagram that answers a query (same id, QR set, same question), so that
// stray or spoofed datagrams are discarded while the exchange waits on until its time-out.
// The pieces are separate so that a forwarder can reuse them: DNSExchange relays a raw query
// message, and DNSResponseMatchesQuery checks an answer that arrived some other way.
//
// Threads: every function is self-contained and may run on any thread; nothing is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"

namespace norvan::util {

inline constexpr uint16_t kDNSTypeA = 1;
inline constexpr uint16_t kDNSTypeAAAA = 28;

// A recursive query (RD set) of class IN for `name` with a random id, in wire form.
// Error: "invalid domain name <name>".
Result<std::vector<uint8_t>> BuildDNSQuery(std::string_view name, uint16_t qtype);

// True when `response` is the answer to `query`: equal ids, the response bit set, and the
// same first question (name without regard to ASCII case, type and class). Malformed input on
// either side is no match; every read is bounds-checked.
bool DNSResponseMatchesQuery(std::span<const uint8_t> query, std::span<const uint8_t> response);

// Sends `query` to `server` on a fresh connected UDP socket and returns the first datagram
// that answers it (DNSResponseMatchesQuery); other datagrams are dropped. Errors: an error of
// kind Timeout ("i/o timeout") when nothing matching arrives within `timeout`, or the socket
// error ("read udp 127.0.0.1:40000->127.0.0.1:53: read: connection refused").
Result<std::vector<uint8_t>> DNSExchange(std::span<const uint8_t> query, const AddrPort& server,
                                         Duration timeout);

// Sends `query` to every server at the same time, each on a socket of its own, and waits
// until each has answered or failed, or `timeout` has passed. Element i is servers[i]'s
// answer or its error, as DNSExchange gives them (a refused server fails at once).
std::vector<Result<std::vector<uint8_t>>> DNSExchangeEach(std::span<const uint8_t> query,
                                                          const std::vector<AddrPort>& servers, Duration timeout);

struct DNSLookupOptions {
  Duration timeout = std::chrono::seconds(5);  // per attempt
  int attempts = 2;
};

// The IPv4 and IPv6 addresses of `host` as `server` gives them: A answers first, then
// AAAA. Both queries go out together on one socket. An attempt that times out or meets a
// failing server (SERVFAIL, REFUSED) is repeated up to `attempts` times. Errors are Go
// resolver texts: "lookup <host> on <server>: no such host", "...: i/o timeout",
// "...: server misbehaving".
Result<std::vector<IPAddr>> DNSLookupIP(std::string_view host, const AddrPort& server,
                                        const DNSLookupOptions& options = {});

}  // namespace norvan::util
