/*
 * Builds the texts that add, change and remove WireGuard peers, and hands some of them to the
 * engine. The peer builders check their values first and return either a complete text or an
 * error, so a refused value leaves the engine untouched. The operations at the end turn a Base64
 * key into hexadecimal, call a builder, log the redacted text and send it with IpcSet; the relay,
 * direct and exit node texts are only returned to the caller. ConfigurePeer also chooses and
 * resolves the endpoint before it builds. No state is kept between calls.
 */
#include "peers/wg_config.h"

#include <fmt/format.h>

#include <initializer_list>
#include <span>

#include "base/gofmt.h"
#include "base/netip.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "util/resolve.h"
#include "util/util.h"

namespace norvan::peers {
namespace {

// Values in error texts are cut: they come from the server and may be of any length.
std::string quoted(std::string_view value) {
  constexpr std::size_t kShown = 64;
  // A value of 70 characters is shown as its first 64 in quotes, with the three dots after the
  // closing quote; one of exactly 64 is shown whole.
  if (value.size() <= kShown) return gofmt::Quote(value);
  return gofmt::Quote(value.substr(0, kShown)) + "...";
}

Status invalid(std::string_view key, std::string_view value) { return Failf("invalid {} {}", key, quoted(value)); }

Status checkKey(std::string_view key, std::string_view hex) {
  // Upper-case digits fail as well, so a caller must pass the key in lower case. An empty key
  // fails on its length.
  bool ok = hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  return ok ? Status{} : invalid(key, hex);
}

Status checkRange(std::string_view cidr) { return Prefix::Parse(cidr) ? Status{} : invalid("allowed_ip", cidr); }

// Stops at the first bad range, so the error names that one alone. An empty list passes, which
// lets ReplaceAllowedIPsText clear a peer's ranges.
Status checkRanges(const std::vector<std::string>& cidrs) {
  for (const auto& cidr : cidrs) {
    if (auto st = checkRange(cidr); !st) return st;
  }
  return {};
}

Status checkEndpoint(std::string_view endpoint) {
  auto ap = AddrPort::Parse(endpoint);
  // Port 0 can be written in a well-formed endpoint but cannot be sent to, so it is refused
  // separately from the parse.
  return ap && ap->port != 0 ? Status{} : invalid("endpoint", endpoint);
}

Status checkKeepalive(int seconds) {
  // The interval is a 16-bit number of seconds in WireGuard, hence 65535 at most; 0 is valid and
  // turns keepalives off.
  return seconds >= 0 && seconds <= 65535 ? Status{} : invalid("persistent_keepalive_interval", std::to_string(seconds));
}

// The first failure, or success.
Status firstFailure(std::initializer_list<Status> checks) {
  // The list's elements are evaluated before the call, so every check has already run; their order
  // only decides which error is reported.
  for (const auto& st : checks) {
    if (!st) return st;
  }
  return {};
}

// Writes the digits straight into the SecretString, so that no ordinary string ever holds the key.
// The high half of a byte comes first: 0xa7 becomes "a7".
void appendHex(SecretString& text, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
}

// Converts the key, builds the text, logs it and sends it; every failure gets `failure`.
template <class Build>
Status sendPeerText(wg::IpcDevice& engine, std::string_view publicKey, std::string_view logPrefix,
                    std::string_view failure, Build build) {
  // The key is converted before the builder runs, because the builders accept hexadecimal only.
  auto keyHex = util::KeyToHex(publicKey);
  if (!keyHex) return Wrapf(keyHex.error(), failure);
  auto text = build(*keyHex);
  if (!text) return Wrapf(text.error(), failure);
  // Logged before sending, so the text is on record even when the engine refuses it.
  logger::Debug("{}{}", logPrefix, RedactPrivateKey(*text));
  if (auto st = engine.IpcSet(*text); !st) return Wrapf(st.error(), failure);
  return {};
}

}  // namespace

Status CheckAllowedIP(std::string_view cidr) { return checkRange(cidr); }

// Starts the text that PeerText continues, so the line feed at the end is needed to keep the next
// line apart. For a 32-byte key the line takes 12 + 64 + 1 = 77 bytes, leaving 179 of the reserved
// 256 for the peer's lines.
SecretString DeviceKeyText(const Secret32& privateKey) {
  SecretString text;
  text.reserve(256);  // room for a whole peer text, so that it is seldom copied while it grows
  text += "private_key=";
  appendHex(text, privateKey.span());
  text += '\n';
  return text;
}

Result<SecretString> PeerText(const Secret32& privateKey, std::string_view publicKeyHex,
                              const std::vector<std::string>& allowedIPs, std::string_view endpoint,
                              int keepaliveSeconds) {
  // An empty endpoint is a valid choice here and skips its check; the endpoint line is then left
  // out.
  if (auto st = firstFailure({checkKey("public_key", publicKeyHex), checkRanges(allowedIPs),
                              endpoint.empty() ? Status{} : checkEndpoint(endpoint), checkKeepalive(keepaliveSeconds)});
      !st) {
    return Fail(st.error());
  }
  // The private key belongs to the device, not to a peer, so its line must come before public_key,
  // which opens the peer's section. With no update_only line the peer is created if it is missing,
  // and with no replace_allowed_ips line the ranges are added to those it already has.
  SecretString text = DeviceKeyText(privateKey);
  text += fmt::format("public_key={}\n", publicKeyHex);
  for (const auto& ip : allowedIPs) text += fmt::format("allowed_ip={}\n", ip);
  if (!endpoint.empty()) text += fmt::format("endpoint={}\n", endpoint);
  text += fmt::format("persistent_keepalive_interval={}\n", keepaliveSeconds);
  return text;
}

Result<std::string> RemovePeerText(std::string_view publicKeyHex) {
  if (auto st = checkKey("public_key", publicKeyHex); !st) return Fail(st.error());
  return fmt::format("public_key={}\nremove=true\n", publicKeyHex);
}

Result<std::string> AddAllowedIPText(std::string_view publicKeyHex, std::string_view cidr) {
  if (auto st = firstFailure({checkKey("public_key", publicKeyHex), checkRange(cidr)}); !st) return Fail(st.error());
  // With update_only a peer that has gone meanwhile is not created again. A range belongs to one
  // peer at a time in WireGuard, so adding it here also takes it from the peer that held it.
  return fmt::format("public_key={}\nupdate_only=true\nallowed_ip={}\n", publicKeyHex, cidr);
}

Result<std::string> ReplaceAllowedIPsText(std::string_view publicKeyHex, const std::vector<std::string>& cidrs) {
  if (auto st = firstFailure({checkKey("public_key", publicKeyHex), checkRanges(cidrs)}); !st) return Fail(st.error());
  // replace_allowed_ips empties the list, so it must stand before the allowed_ip lines that fill
  // it again.
  std::string text = fmt::format("public_key={}\nupdate_only=true\nreplace_allowed_ips=true\n", publicKeyHex);
  for (const auto& cidr : cidrs) text += fmt::format("allowed_ip={}\n", cidr);
  return text;
}

Result<std::string> KeepaliveText(std::string_view publicKeyHex, int seconds) {
  if (auto st = firstFailure({checkKey("public_key", publicKeyHex), checkKeepalive(seconds)}); !st) {
    return Fail(st.error());
  }
  return fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval={}\n", publicKeyHex, seconds);
}

namespace {

// The address as given, in brackets when it holds a colon (an IPv6 address), and the port.
std::string joinAddressPort(std::string_view address, uint16_t port) {
  // Without brackets the port could not be told from the last group of an IPv6 address.
  return address.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", address, port)
                                                     : fmt::format("{}:{}", address, port);
}

}  // namespace

Result<std::string> RelayEndpointText(std::string_view publicKeyHex, std::string_view address, uint16_t port) {
  // It must be an address, since the engine does not look names up.
  std::string endpoint = joinAddressPort(address, port);
  // Checking the joined text covers address and port together: a host name or port 0 fails here.
  // The address must come without brackets, since its colons would make joinAddressPort add a
  // second pair.
  if (auto st = firstFailure({checkKey("public_key", publicKeyHex), checkEndpoint(endpoint)}); !st) {
    return Fail(st.error());
  }
  return fmt::format("public_key={}\nupdate_only=true\nendpoint={}", publicKeyHex, endpoint);
}

Result<std::string> DirectEndpointText(std::string_view publicKeyHex, std::string_view endpoint) {
  if (auto st = firstFailure({checkKey("public_key", publicKeyHex), checkEndpoint(endpoint)}); !st) {
    return Fail(st.error());
  }
  return fmt::format("public_key={}\nupdate_only=true\nendpoint={}", publicKeyHex, endpoint);
}

// Unlike PeerText, this needs an endpoint: an empty one fails the check. There is no update_only
// line, so the peer is created if it is missing.
Result<std::string> ExitNodePeerText(std::string_view publicKeyHex, std::string_view allowedIP,
                                     std::string_view endpoint, int keepaliveSeconds) {
  if (auto st = firstFailure({checkKey("public_key", publicKeyHex), checkRange(allowedIP), checkEndpoint(endpoint),
                              checkKeepalive(keepaliveSeconds)});
      !st) {
    return Fail(st.error());
  }
  return fmt::format("public_key={}\nallowed_ip={}\nendpoint={}\npersistent_keepalive_interval={}", publicKeyHex,
                     allowedIP, endpoint, keepaliveSeconds);
}

std::string RedactPrivateKey(std::string_view text) {
  constexpr std::string_view kKey = "private_key=";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto eol = text.find('\n');
    // On a last line without a line feed, eol is npos and substr takes the rest of the text.
    std::string_view line = text.substr(0, eol);
    // Only a line that begins with the key name is replaced; the same words later in a line are
    // copied as they are.
    if (line.starts_with(kKey)) {
      out += kKey;
      out += logger::kRedacted;
    } else {
      out += line;
    }
    // Leaving here adds no line feed, so the output ends with one only if the input did.
    if (eol == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(eol + 1);
  }
  return out;
}

std::string formatEndpoint(std::string_view endpoint) {
  std::string_view trimmed = TrimSpace(endpoint);
  if (trimmed.empty()) return {};
  if (trimmed.find(':') == std::string_view::npos) return fmt::format("{}:{}", trimmed, kDefaultWireGuardPort);
  return std::string(trimmed);
}

namespace {

// The site's own tunnel address as a single-address range: "100.89.1.1/24" and "100.89.1.1"
// both give "100.89.1.1/32" (an empty address gives "/32", which the text builder refuses).
std::string serverAddressRange(const std::string& serverIP) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = serverIP.find('/', start);
    parts.push_back(serverIP.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only the second part is overwritten, and later ones are kept: "a/24/x" becomes "a/32/x", which
  // the range check refuses instead of the surplus being dropped unnoticed.
  if (parts.size() > 1) {
    parts[1] = "32";
  } else {
    parts.push_back("32");
  }
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

// Whether a site's endpoint text is one the resolver can take: an optional "http://" or
// "https://", a host name or an address (an IPv6 one in brackets when a port follows), an
// optional port, an optional final "/". Anything else is not looked up at all.
bool plausibleEndpoint(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with("http://")) text.remove_prefix(7);
  if (text.starts_with("https://")) text.remove_prefix(8);
  if (text.ends_with('/')) text.remove_suffix(1);
  // The longest host name and port accepted below, 253 + 1 + 5 = 259 characters, fits within this
  // limit.
  if (text.empty() || text.size() > 261) return false;
  if (IPAddr::Parse(text)) return true;  // a bare IPv6 address
  std::string_view host = text, port;
  // A text without a port does not split and is judged whole as the host. Otherwise the last colon
  // divides it, since an IPv6 host has colons of its own.
  if (auto split = SplitHostPort(text)) {
    host = text.substr(0, text.rfind(':'));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    port = text.substr(text.rfind(':') + 1);
    int value = 0;
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow; 65536 to
    // 99999 are then refused by value.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    for (char c : port) value = value * 10 + (c - '0');
    if (value == 0 || value > 65535) return false;
  }
  // Addresses are accepted before the character test, which would refuse the colons of an IPv6
  // one.
  if (IPAddr::Parse(host)) return true;
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    // A "/" is not in the set, so a text with a path after the host is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The endpoint line's value, or empty for none.
Result<std::string> chooseEndpoint(bool relay, const std::vector<std::string>& publicDNS,
                                   const websocket::SiteConfig& site, const EndpointResolver& resolve) {
  // Returned without a lookup or a default port, so it must already be an address and port;
  // PeerText still checks it.
  if (!site.ActiveLocalEndpoint.empty()) return site.ActiveLocalEndpoint;
  std::string choice = site.Endpoint;
  // With the relay asked for but none known, the site's own endpoint stays the choice.
  if (relay && !site.RelayEndpoint.empty()) {
    // After a relay switch the relay's own port, not the WireGuard default.
    choice = site.ActiveRelayPort != 0 ? joinAddressPort(site.RelayEndpoint, site.ActiveRelayPort) : site.RelayEndpoint;
  }
  // No endpoint is not an error: the peer is configured without that line and nothing is looked
  // up.
  if (choice.empty()) return std::string();
  if (!plausibleEndpoint(choice)) {
    // invalid() serves only to word the reason; its error is wrapped with the site's number.
    return Failf("invalid configuration for site {}: {}", site.SiteID, invalid("endpoint", choice).error());
  }
  std::string withPort = formatEndpoint(choice);
  // An empty function tests false, so the default argument leads to the util resolver.
  auto resolved = resolve ? resolve(withPort, publicDNS) : util::ResolveDomainUpstream(withPort, publicDNS);
  if (!resolved) return Failf("failed to resolve endpoint for site {}: {}", site.SiteID, resolved.error());
  return *resolved;
}

}  // namespace

Status ConfigurePeer(wg::IpcDevice& engine, bool relay, int keepaliveSeconds, const std::vector<std::string>& publicDNS,
                     const websocket::SiteConfig& site, const Secret32& privateKey,
                     const EndpointResolver& resolve) {
  // Resolved first because it can fail; at that point nothing has been built or sent.
  auto endpoint = chooseEndpoint(relay, publicDNS, site, resolve);
  if (!endpoint) return Fail(endpoint.error());
  std::vector<std::string> allowed{serverAddressRange(site.ServerIP)};
  for (const auto& cidr : site.AllowedIps) {
    std::string_view trimmed = TrimSpace(cidr);
    // Blank entries are skipped, since a single one would fail the range check and with it the
    // whole peer.
    if (!trimmed.empty()) allowed.emplace_back(trimmed);
  }
  auto keyHex = util::KeyToHex(site.PublicKey);
  // A key that does not decode is carried on as a failed text, so both kinds of failure get the
  // same message below.
  auto text = keyHex ? PeerText(privateKey, *keyHex, allowed, *endpoint, keepaliveSeconds)
                     : Result<SecretString>(std::unexpected(keyHex.error()));
  // Refused before the engine sees anything: a half-applied text would leave a peer behind.
  if (!text) return Failf("invalid configuration for site {}: {}", site.SiteID, text.error());
  logger::Debug("Configuring peer with config: {}", RedactPrivateKey(*text));
  if (auto st = engine.IpcSet(*text); !st) return Wrapf(st.error(), "failed to configure WireGuard peer");
  return {};
}

Status RemovePeer(wg::IpcDevice& engine, std::string_view publicKey) {
  return sendPeerText(engine, publicKey, "Removing peer with config: ", "failed to remove WireGuard peer",
                      [](const std::string& key) { return RemovePeerText(key); });
}

Status AddAllowedIP(wg::IpcDevice& engine, std::string_view publicKey, std::string_view cidr) {
  // The builder captures by reference, which holds because sendPeerText calls it before returning
  // and does not keep it.
  return sendPeerText(engine, publicKey, "Adding allowed IP to peer with config: ",
                      "failed to add allowed IP to WireGuard peer",
                      [&](const std::string& key) { return AddAllowedIPText(key, cidr); });
}

// The caller passes the ranges that stay, not the one to drop: with A, B and C on the peer,
// removing B takes {A, C}. A range forgotten in the list is lost to the peer.
Status RemoveAllowedIP(wg::IpcDevice& engine, std::string_view publicKey, const std::vector<std::string>& remaining) {
  return sendPeerText(engine, publicKey, "Removing allowed IP from peer with config: ",
                      "failed to remove allowed IP from WireGuard peer",
                      [&](const std::string& key) { return ReplaceAllowedIPsText(key, remaining); });
}

Status UpdatePersistentKeepalive(wg::IpcDevice& engine, std::string_view publicKey, int seconds) {
  return sendPeerText(engine, publicKey, "Updating persistent keepalive for peer with config: ",
                      "failed to update persistent keepalive for WireGuard peer",
                      [&](const std::string& key) { return KeepaliveText(key, seconds); });
}

}  // namespace norvan::peers
