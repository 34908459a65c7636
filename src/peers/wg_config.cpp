#include "peers/wg_config.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "util/resolve.h"
#include "util/util.h"

namespace norvan::peers {
namespace {

// Converts the key, builds the text, logs it and sends it; every failure gets `failure`.
template <class Build>
Status sendPeerText(wg::IpcDevice& engine, std::string_view publicKey, std::string_view logPrefix,
                    std::string_view failure, Build build) {
  auto keyHex = util::KeyToHex(publicKey);
  if (!keyHex) return Wrapf(keyHex.error(), failure);
  std::string text = build(*keyHex);
  logger::Debug("{}{}", logPrefix, RedactPrivateKey(text));
  if (auto st = engine.IpcSet(text); !st) return Wrapf(st.error(), failure);
  return {};
}

}  // namespace

std::string DeviceKeyText(std::string_view privateKeyHex) { return fmt::format("private_key={}\n", privateKeyHex); }

std::string PeerText(std::string_view privateKeyHex, std::string_view publicKeyHex,
                     const std::vector<std::string>& allowedIPs, std::string_view endpoint, int keepaliveSeconds) {
  std::string text = fmt::format("private_key={}\npublic_key={}\n", privateKeyHex, publicKeyHex);
  for (const auto& ip : allowedIPs) text += fmt::format("allowed_ip={}\n", ip);
  if (!endpoint.empty()) text += fmt::format("endpoint={}\n", endpoint);
  text += fmt::format("persistent_keepalive_interval={}\n", keepaliveSeconds);
  return text;
}

std::string RemovePeerText(std::string_view publicKeyHex) {
  return fmt::format("public_key={}\nremove=true\n", publicKeyHex);
}

std::string AddAllowedIPText(std::string_view publicKeyHex, std::string_view cidr) {
  return fmt::format("public_key={}\nupdate_only=true\nallowed_ip={}\n", publicKeyHex, cidr);
}

std::string ReplaceAllowedIPsText(std::string_view publicKeyHex, const std::vector<std::string>& cidrs) {
  std::string text = fmt::format("public_key={}\nupdate_only=true\nreplace_allowed_ips=true\n", publicKeyHex);
  for (const auto& cidr : cidrs) text += fmt::format("allowed_ip={}\n", cidr);
  return text;
}

std::string KeepaliveText(std::string_view publicKeyHex, int seconds) {
  return fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval={}\n", publicKeyHex, seconds);
}

std::string RelayEndpointText(std::string_view publicKeyHex, std::string_view address, uint16_t port) {
  std::string host = address.find(':') != std::string_view::npos ? fmt::format("[{}]", address) : std::string(address);
  return fmt::format("public_key={}\nupdate_only=true\nendpoint={}:{}", publicKeyHex, host, port);
}

std::string DirectEndpointText(std::string_view publicKeyHex, std::string_view endpoint) {
  return fmt::format("public_key={}\nupdate_only=true\nendpoint={}", publicKeyHex, endpoint);
}

std::string ExitNodePeerText(std::string_view publicKeyHex, std::string_view allowedIP, std::string_view endpoint,
                             int keepaliveSeconds) {
  return fmt::format("public_key={}\nallowed_ip={}\nendpoint={}\npersistent_keepalive_interval={}", publicKeyHex,
                     allowedIP, endpoint, keepaliveSeconds);
}

std::string RedactPrivateKey(std::string_view text) {
  constexpr std::string_view kKey = "private_key=";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (line.starts_with(kKey)) {
      out += kKey;
      out += logger::kRedacted;
    } else {
      out += line;
    }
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

std::string PrivateKeyHex(std::span<const uint8_t, 32> privateKey) {
  // Base64 and back is the identity; the hexadecimal form of the raw bytes is the result.
  return HexEncode(privateKey);
}

namespace {

// The site's own tunnel address as a single-address range: "100.89.1.1/24" and "100.89.1.1"
// both give "100.89.1.1/32" (an empty address gives "/32").
std::string serverAddressRange(const std::string& serverIP) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = serverIP.find('/', start);
    parts.push_back(serverIP.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() > 1) {
    parts[1] = "32";
  } else {
    parts.push_back("32");
  }
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

// The endpoint line's value, or empty for none.
Result<std::string> chooseEndpoint(bool relay, const std::vector<std::string>& publicDNS,
                                   const websocket::SiteConfig& site, const EndpointResolver& resolve) {
  if (!site.ActiveLocalEndpoint.empty()) return site.ActiveLocalEndpoint;
  const std::string& choice = relay && !site.RelayEndpoint.empty() ? site.RelayEndpoint : site.Endpoint;
  if (choice.empty()) return std::string();
  std::string withPort = formatEndpoint(choice);
  auto resolved = resolve ? resolve(withPort, publicDNS) : util::ResolveDomainUpstream(withPort, publicDNS);
  if (!resolved) return Failf("failed to resolve endpoint for site {}: {}", site.SiteID, resolved.error());
  return *resolved;
}

}  // namespace

Status ConfigurePeer(wg::IpcDevice& engine, bool relay, int keepaliveSeconds, const std::vector<std::string>& publicDNS,
                     const websocket::SiteConfig& site, std::span<const uint8_t, 32> privateKey,
                     const EndpointResolver& resolve) {
  auto endpoint = chooseEndpoint(relay, publicDNS, site, resolve);
  if (!endpoint) return Fail(endpoint.error());
  std::vector<std::string> allowed{serverAddressRange(site.ServerIP)};
  for (const auto& cidr : site.AllowedIps) {
    std::string_view trimmed = TrimSpace(cidr);
    if (!trimmed.empty()) allowed.emplace_back(trimmed);
  }
  return sendPeerText(engine, site.PublicKey, "Configuring peer with config: ", "failed to configure WireGuard peer",
                      [&](const std::string& key) {
                        return PeerText(PrivateKeyHex(privateKey), key, allowed, *endpoint, keepaliveSeconds);
                      });
}

Status RemovePeer(wg::IpcDevice& engine, std::string_view publicKey) {
  return sendPeerText(engine, publicKey, "Removing peer with config: ", "failed to remove WireGuard peer",
                      [](const std::string& key) { return RemovePeerText(key); });
}

Status AddAllowedIP(wg::IpcDevice& engine, std::string_view publicKey, std::string_view cidr) {
  return sendPeerText(engine, publicKey, "Adding allowed IP to peer with config: ",
                      "failed to add allowed IP to WireGuard peer",
                      [&](const std::string& key) { return AddAllowedIPText(key, cidr); });
}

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
