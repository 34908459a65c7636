#include "peers/wg_config.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "logger/logger.h"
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
