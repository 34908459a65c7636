#include "api/access.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/netip.h"
#include "base/strings.h"
#include "platform/groups.h"

namespace norvan::api {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Routes every local user may call.
bool openToEveryone(const Request& req, std::string_view path) {
  return req.method == "GET" && (path == "/health" || path == "/status");
}

// Splits a Host header into its host and port texts; the port is empty when none is given.
// nullopt for a value that is not of the form host[:port] or [v6][:port].
std::optional<std::pair<std::string_view, std::string_view>> splitHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return std::pair(host.substr(1, close - 1), rest.empty() ? rest : rest.substr(1));
  }
  std::size_t colon = host.find(':');
  if (colon == std::string_view::npos) return std::pair(host, std::string_view());
  if (host.find(':', colon + 1) != std::string_view::npos) return std::nullopt;  // bare IPv6
  return std::pair(host.substr(0, colon), host.substr(colon + 1));
}

bool portMatches(std::string_view port, uint16_t localPort) {
  if (port.empty()) return localPort == 80;  // a client leaves out the default port
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value == localPort;
}

// A Host that names this machine's loopback (or, with allowRemote, any IP address of it)
// and the port the client connected to. Names other than "localhost" are refused: a name
// is what a rebinding page controls.
bool hostAllowed(std::string_view host, uint16_t localPort, bool allowRemote) {
  auto parts = splitHost(host);
  if (!parts) return false;
  auto [name, port] = *parts;
  if (!portMatches(port, localPort)) return false;
  if (equalFold(name, "localhost") || equalFold(name, "localhost.")) return true;
  auto ip = IPAddr::Parse(name);
  if (!ip) return false;
  return allowRemote || ip->Unmap().IsLoopback();
}

// The media type of a Content-Type value, without parameters, is application/json.
bool isJSON(std::string_view contentType) {
  std::string_view type = TrimSpace(contentType.substr(0, contentType.find(';')));
  return equalFold(type, "application/json");
}

std::string operatorsGroup(const AccessPolicy& policy) {
  if (!policy.operatorsGroup.empty()) return policy.operatorsGroup;
  return std::string(platform::kOperatorsGroup);
}

}  // namespace

std::optional<Response> CheckAccess(const Request& req, std::string_view path, const AccessPolicy& policy) {
  const Caller& caller = req.caller;
  if (caller.transport == Caller::Transport::TCP) {
    if (req.origin) return JSONError(403, "forbidden: requests from web pages (with an Origin header) are refused");
    if (!req.host || !hostAllowed(*req.host, caller.localPort, policy.allowRemote)) {
      return JSONError(403, "forbidden: the Host header must name a loopback address with the listening port");
    }
    if ((req.method == "POST" || req.method == "PUT") && !isJSON(req.contentType)) {
      return JSONError(415, "unsupported media type: request bodies must be sent as Content-Type application/json");
    }
  }
  if (!caller.mayDrive && !openToEveryone(req, path)) {
    return JSONError(403, fmt::format("permission denied: only root and members of the group {} may drive the "
                                      "daemon; other users may GET /status and /health",
                                      operatorsGroup(policy)));
  }
  return std::nullopt;
}

Response TooManyConnections() {
  return JSONError(429, "too many connections: close some before opening more");
}

}  // namespace norvan::api
