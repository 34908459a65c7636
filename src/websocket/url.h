// URLs of the control channel: parsing an endpoint, the token and WebSocket URLs derived
// from it, and the choice of an HTTP proxy from the standard environment variables, shared
// by the token exchange and the WebSocket dial so that both take the same path.
//
// Threads: pure functions (ProxyEnvironment::FromEnvironment reads the environment).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvan::websocket {

struct URL {
  std::string scheme;    // lower case
  std::string host;      // without brackets around an IPv6 address
  std::string port;      // as written; empty when the URL has none
  std::string path;      // "/" when empty
  std::string query;     // without "?"
  std::string user;      // decoded user information, for proxies
  std::string password;

  // host:port with brackets around IPv6 hosts; the port only when the URL has one.
  std::string HostPort() const;
  // The port, or the scheme's default (80 for http/ws, 443 for https/wss).
  uint16_t EffectivePort() const;
};

// Parses an absolute URL with any scheme ("failed" texts are the parser's).
Result<URL> ParseURL(std::string_view text);

// Go's url.QueryEscape: space as "+", unreserved bytes as they are, the rest %XX.
std::string QueryEscape(std::string_view s);

// The base of the control server's HTTP routes: the endpoint printed back without trailing
// slashes, so "https://h/base/" gives "https://h/base". Errors: "failed to parse base URL: ...".
Result<std::string> BaseURL(std::string_view endpoint);

// The WebSocket URL for an endpoint: ws for http, wss for any other scheme, the endpoint's
// host and port, the path /api/ws (any endpoint path is dropped) and the query members
// clientType, token and (when non-empty) userToken, sorted by name.
// Errors: "failed to parse WebSocket URL: ...".
Result<std::string> WebSocketURL(std::string_view endpoint, std::string_view clientType,
                                 std::string_view token, std::string_view userToken);

// The proxy settings of the environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in
// upper case first, then lower case.
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static ProxyEnvironment FromEnvironment();
};

// The proxy URL ("http://proxy:3128") for a request to scheme://host:port, or nullopt for a
// direct connection. https and wss use HTTPS_PROXY, http and ws HTTP_PROXY. localhost and
// loopback addresses always go direct; NO_PROXY holds "*" or comma-separated entries: an
// address, a CIDR range, or a domain ("example.com" also covers its subdomains, a leading
// "." or "*." only the subdomains), each optionally with ":port". A proxy written without a
// scheme means http://.
std::optional<std::string> ProxyFor(const ProxyEnvironment& env, std::string_view scheme,
                                    std::string_view host, uint16_t port);

}  // namespace norvan::websocket
