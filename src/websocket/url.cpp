/*
 * Turns a control server endpoint into the URLs the client dials and decides whether a connection
 * goes through a proxy. libcurl does the parsing: parseCurl hands out an owned handle, part copies
 * strings out of it, and ParseURL and BaseURL build on both. WebSocketURL reassembles ParseURL's
 * fields with escaped query values. ProxyFor works on settings the caller passes in: it picks one
 * by scheme, then has useProxy test the host against the NO_PROXY list entry by entry. No state is
 * kept between calls, and parse failures come back as Result errors.
 */
#include "websocket/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "base/gofmt.h"
#include "base/netip.h"

namespace norvan::websocket {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, and a plain
  // char above 0x7F can be negative.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL, or "" when the URL has none.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  // libcurl allocated the text, so it must go back through curl_free; the returned std::string is
  // copied before owned releases it.
  std::unique_ptr<char, CurlFree> owned(raw);
  return raw;
}

Result<std::unique_ptr<CURLU, CurlUrlDeleter>> parseCurl(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Fail("out of memory");
  // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  // Any scheme parses (the caller decides what it means); text with blanks or control bytes
  // does not, since it cannot be a URL we would send.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failf("parse {}: {}", gofmt::Quote(text), curl_url_strerror(rc));
  return u;
}

}  // namespace

std::string URL::HostPort() const {
  // The port is a separate field, so a colon here marks an IPv6 address: "::1" with port "8080"
  // gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

uint16_t URL::EffectivePort() const {
  if (!port.empty()) return static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

Result<URL> ParseURL(std::string_view text) {
  auto u = parseCurl(text);
  if (!u) return std::unexpected(u.error());
  URL out;
  out.scheme = lower(part(u->get(), CURLUPART_SCHEME));
  out.host = part(u->get(), CURLUPART_HOST);
  // libcurl returns IPv6 hosts in brackets; they are dropped here so that HostPort adds them
  // exactly once.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = part(u->get(), CURLUPART_PORT);
  out.path = part(u->get(), CURLUPART_PATH);
  if (out.path.empty()) out.path = "/";
  out.query = part(u->get(), CURLUPART_QUERY);
  out.user = part(u->get(), CURLUPART_USER, CURLU_URLDECODE);
  out.password = part(u->get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "/" is 0x2F and becomes "%2F". Because c is unsigned, the shifted index
      // stays within 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

Result<std::string> BaseURL(std::string_view endpoint) {
  auto u = parseCurl(endpoint);
  if (!u) return Fail(Error::Wrap("failed to parse base URL", u.error()));
  std::string printed = part(u->get(), CURLUPART_URL);
  while (!printed.empty() && printed.back() == '/') printed.pop_back();
  return printed;
}

Result<std::string> WebSocketURL(std::string_view endpoint, std::string_view clientType,
                                 std::string_view token, std::string_view userToken) {
  auto u = ParseURL(endpoint);
  if (!u) return Fail(Error::Wrap("failed to parse WebSocket URL", u.error()));
  std::string scheme = u->scheme == "http" ? "ws" : "wss";
  // Members sorted by name: clientType, token, userToken.
  std::string query = "clientType=" + QueryEscape(clientType) + "&token=" + QueryEscape(token);
  if (!userToken.empty()) query += "&userToken=" + QueryEscape(userToken);
  return scheme + "://" + u->HostPort() + "/api/ws?" + query;
}

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  auto get = [](const char* upper, const char* lowerName) {
    // An upper-case variable that is set but empty counts as unset and lets the lower-case one
    // apply.
    if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return std::string(v);
    if (const char* v = std::getenv(lowerName); v != nullptr) return std::string(v);
    return std::string();
  };
  return ProxyEnvironment{get("HTTP_PROXY", "http_proxy"), get("HTTPS_PROXY", "https_proxy"),
                          get("NO_PROXY", "no_proxy")};
}

namespace {

// Whether one NO_PROXY entry covers host:port (host already lower case, no brackets).
bool noProxyEntryMatches(std::string_view entry, const std::string& host,
                         const std::optional<IPAddr>& ip, uint16_t port) {
  // A doubled or trailing comma yields an empty entry; without this test it would match a host
  // ending in a dot through the suffix comparison at the end.
  if (entry.empty()) return false;
  // Ranges and addresses are compared only when the host is itself an IP address; a host name is
  // not resolved, so it does not match them.
  if (auto prefix = Prefix::Parse(entry)) return ip && prefix->Contains(*ip);
  if (auto addr = IPAddr::Parse(entry)) return ip && *addr == *ip;
  // A domain, perhaps with a port.
  std::string domain(entry);
  std::string entryPort;
  if (auto hp = SplitHostPort(entry)) {
    domain = hp->first;
    entryPort = hp->second;
  }
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
  if (auto addr = IPAddr::Parse(domain)) return ip && *addr == *ip;
  // "*.example.com" becomes ".example.com", so the next line handles both spellings.
  if (domain.starts_with("*.")) domain.erase(0, 1);
  if (domain.starts_with(".")) return host.ends_with(domain);
  // The added dot lets "example.com" cover "api.example.com" but not "badexample.com".
  return host == domain || host.ends_with("." + domain);
}

bool useProxy(std::string_view noProxy, std::string_view hostIn, uint16_t port) {
  std::string host = lower(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return false;
  std::optional<IPAddr> ip = IPAddr::Parse(host);
  if (ip && ip->IsLoopback()) return false;
  // The entries below are views into this string, so it must outlive the loop. Lower case matches
  // the form of host.
  std::string list = lower(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return false;
    if (noProxyEntryMatches(entry, host, ip, port)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ProxyFor(const ProxyEnvironment& env, std::string_view scheme,
                                    std::string_view host, uint16_t port) {
  std::string s = lower(scheme);
  std::string proxy;
  if (s == "https" || s == "wss") {
    proxy = env.httpsProxy;
  } else if (s == "http" || s == "ws") {
    proxy = env.httpProxy;
  }
  proxy = std::string(trim(proxy));
  // A scheme outside the two groups above left proxy empty and so goes direct, as does a setting
  // of blanks only.
  if (proxy.empty() || !useProxy(env.noProxy, host, port)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace norvan::websocket
