// Every configuration text the daemon sends to its WireGuard engine ("set" texts of the
// cross-platform configuration protocol), built in one place, and the per-peer operations
// that build, log and send them. Keys in the texts are lower-case hexadecimal; the
// operations take the Base64 keys the control server sends and convert them, reporting a
// key that is not Base64 as an error.
//
// The values come from the control server, so every builder checks each value as what it
// claims to be before writing it: a key as 64 hexadecimal digits, a range as CIDR, an
// endpoint as address and port (port 1 to 65535), a keepalive as 0 to 65535 seconds. A value
// that does not pass fails the builder with "invalid <key> <quoted value>" and nothing is
// sent; no value can end a line early or add one.
//
// The texts with the private key are SecretStrings, which wipe themselves when dropped. Each
// operation logs its text at debug level before sending it, with the private key's value
// replaced by "***REDACTED***".
//
// Threads: stateless; the engine serialises configuration calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "websocket/messages.h"
#include "wireguard/crypto/secret.h"
#include "wireguard/ipc.h"

namespace norvan::peers {

inline constexpr int kDefaultWireGuardPort = 51820;

using wg::crypto::Secret32;
using wg::crypto::SecretString;

// The builders' check of a range, for callers that refuse one before they change anything:
// "invalid allowed_ip %q".
Status CheckAllowedIP(std::string_view cidr);

// The texts, from hexadecimal public keys. Those documented "no final line feed" end without
// one.
SecretString DeviceKeyText(const Secret32& privateKey);
// One peer as the peer manager configures it: private key, public key, the allowed ranges
// in order, the endpoint line only when `endpoint` is not empty, the keepalive.
Result<SecretString> PeerText(const Secret32& privateKey, std::string_view publicKeyHex,
                              const std::vector<std::string>& allowedIPs, std::string_view endpoint,
                              int keepaliveSeconds);
Result<std::string> RemovePeerText(std::string_view publicKeyHex);
Result<std::string> AddAllowedIPText(std::string_view publicKeyHex, std::string_view cidr);
// Replaces the peer's whole list by `cidrs` (an empty list leaves it with none).
Result<std::string> ReplaceAllowedIPsText(std::string_view publicKeyHex, const std::vector<std::string>& cidrs);
Result<std::string> KeepaliveText(std::string_view publicKeyHex, int seconds);
// The relay switch, no final line feed; `address` is an IP address (one with a colon is
// written in brackets).
Result<std::string> RelayEndpointText(std::string_view publicKeyHex, std::string_view address, uint16_t port);
// The direct or LAN switch, no final line feed; the endpoint ("address:port") as given.
Result<std::string> DirectEndpointText(std::string_view publicKeyHex, std::string_view endpoint);
// The exit node peer, no final line feed.
Result<std::string> ExitNodePeerText(std::string_view publicKeyHex, std::string_view allowedIP,
                                     std::string_view endpoint, int keepaliveSeconds);

// The text with the value of every private_key line replaced by "***REDACTED***".
std::string RedactPrivateKey(std::string_view text);

// Trimmed; empty stays empty; a text without any colon gets ":51820"; anything else (with a
// port, or an IPv6 literal) is returned as it is.
std::string formatEndpoint(std::string_view endpoint);

// Turns an endpoint text into "address:port" through the given DNS servers (empty: the
// system resolver); util::ResolveDomainUpstream unless a test gives another.
using EndpointResolver =
    std::function<Result<std::string>(std::string_view endpoint, const std::vector<std::string>& dnsServers)>;

// Adds or refreshes the site's peer. `site.AllowedIps` holds the ranges the peer must carry
// (those the site owns); the site's server address/32 goes first. The endpoint is the
// active LAN endpoint as it is, else the relay (when `relay` and one is known) or the
// site's endpoint, with port 51820 added when it has none, resolved through `publicDNS`;
// an endpoint that is not a host name or address with an optional port is not looked up.
// Errors: "failed to resolve endpoint for site %d: %v", "invalid configuration for site %d:
// %v" (a value that does not parse; nothing is sent), "failed to configure WireGuard peer:
// %v".
Status ConfigurePeer(wg::IpcDevice& engine, bool relay, int keepaliveSeconds, const std::vector<std::string>& publicDNS,
                     const websocket::SiteConfig& site, const Secret32& privateKey,
                     const EndpointResolver& resolve = {});

// The per-peer operations on the engine; `publicKey` is Base64. Errors: "failed to remove
// WireGuard peer: %v", "failed to add allowed IP to WireGuard peer: %v", "failed to remove
// allowed IP from WireGuard peer: %v", "failed to update persistent keepalive for WireGuard
// peer: %v" (the engine's error, or the key's decoding error).
Status RemovePeer(wg::IpcDevice& engine, std::string_view publicKey);
Status AddAllowedIP(wg::IpcDevice& engine, std::string_view publicKey, std::string_view cidr);
// Replaces the peer's list with `remaining`.
Status RemoveAllowedIP(wg::IpcDevice& engine, std::string_view publicKey, const std::vector<std::string>& remaining);
Status UpdatePersistentKeepalive(wg::IpcDevice& engine, std::string_view publicKey, int seconds);

}  // namespace norvan::peers
