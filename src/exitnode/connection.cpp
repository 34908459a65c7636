/*
 * Sets up and takes down the host's side of one exit node: a secondary address on the tunnel
 * interface, a WireGuard peer, a host route, source translation and DNS names for its aliases.
 * Connect applies these in that order and records the configuration in `exitNode_` once the peer
 * is in place; removeLocked uses that record to undo them. Update and a repeated Connect to the
 * same node change just the aliases. Methods ending in Locked expect the caller to hold `mu_`,
 * which guards the record and keeps set-up and removal from interleaving. The session passed to
 * each call supplies the engine, interface, DNS proxy and monitor hooks, and parts of it may be
 * absent.
 */
#include "exitnode/connection.h"

#include <algorithm>
#include <map>

#include "base/gofmt.h"
#include "device/middle_device.h"
#include "device/nat.h"
#include "dns/dns_proxy.h"
#include "dns/dns_records.h"
#include "logger/logger.h"
#include "network/interface.h"
#include "network/settings.h"
#include "peers/wg_config.h"
#include "util/resolve.h"
#include "util/defaults.h"
#include "wireguard/crypto/crypto.h"
#include "wireguard/ipc.h"

namespace norvan::exitnode {

namespace {

// Exit node names are kept under site 0, apart from every site's.
constexpr int kExitNodeSite = 0;

// Order does not matter but repeats do: {a, a} differs from {a}. Such a message merely goes
// through updateAliasesLocked, which finds nothing to add or remove.
bool sameAliases(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// "address:port" for the endpoint, the relay port (or the default) added when it has none.
std::string endpointWithPort(const ExitNodeConfig& config) {
  if (config.Endpoint.find(':') != std::string::npos) return config.Endpoint;
  // A relay port of 0 means that none was given.
  uint16_t port = config.RelayPort != 0 ? config.RelayPort : kDefaultRelayPort;
  return fmt::format("{}:{}", config.Endpoint, port);
}

// The exit node's peer text, each value checked as what it claims to be so that nothing the
// server sends can end a line early or add one.
Result<std::string> peerText(const ExitNodeConfig& config, const std::string& resolvedEndpoint, int keepalive) {
  auto key = wg::crypto::KeyFromBase64(config.PublicKey);
  if (!key) return Failf("invalid public_key {}", gofmt::Quote(config.PublicKey));
  std::string server = AddressPart(config.ServerIP);
  if (!IPAddr::Parse(server)) return Failf("invalid allowed_ip {}", gofmt::Quote(server + "/32"));
  if (!AddrPort::Parse(resolvedEndpoint)) return Failf("invalid endpoint {}", gofmt::Quote(resolvedEndpoint));
  // The key arrives in base64 while WireGuard's configuration text wants hex, so it is decoded and
  // written again rather than copied. The /32 limits the peer to the exit node's own address.
  return peers::ExitNodePeerText(wg::crypto::KeyToHex(*key), server + "/32", resolvedEndpoint, keepalive);
}

// The secondary address as added: the normalised tunnel IP, or the text as stored.
std::string secondaryAddress(const std::string& tunnelIP) {
  // Connect adds the normalised form but stores the configuration as received, so removal has to
  // derive the same text again.
  auto normalized = network::NormalizeTunnelIP(tunnelIP);
  return normalized ? *normalized : tunnelIP;
}

}  // namespace

std::string AddressPart(std::string_view cidr) { return std::string(cidr.substr(0, cidr.find('/'))); }

std::optional<ExitNodeConfig> Connection::Current() const {
  std::lock_guard lock(mu_);
  return exitNode_;
}

// Clears the record without undoing anything on the host. A later Connect then sees no previous
// node, and Disconnect has nothing to remove.
void Connection::Forget() {
  std::lock_guard lock(mu_);
  exitNode_.reset();
}

Status Connection::Connect(const ExitNodeConfig& config, const Session& session) {
  if (config.Endpoint.empty() || config.PublicKey.empty() || config.ServerIP.empty() || config.TunnelIP.empty()) {
    return Fail("incomplete exit node configuration");
  }
  std::lock_guard lock(mu_);
  // Checked before anything is removed, so a call without an engine leaves an existing exit node
  // untouched.
  if (!session.engine) return Fail("wireguard device not initialized");

  if (exitNode_) {
    const ExitNodeConfig& current = *exitNode_;
    bool samePeer = current.PublicKey == config.PublicKey;
    // Aliases are left out of this comparison because they can be changed without rebuilding the
    // peer and its route.
    bool sameNode = samePeer && current.Endpoint == config.Endpoint && current.ServerIP == config.ServerIP &&
                    current.TunnelIP == config.TunnelIP;
    if (sameNode) {
      if (sameAliases(current.Aliases, config.Aliases)) {
        logger::Info("Already connected to exit node {}, ignoring duplicate connect message", config.PublicKey);
        return {};
      }
      logger::Info("Already connected to exit node {}, updating aliases", config.PublicKey);
      updateAliasesLocked(config.Aliases, session);
      return {};
    }
    // Another exit node, or the same one at other addresses: what the previous set-up
    // added (address, route, translation, names) goes first, so nothing of it is left.
    if (!samePeer) {
      logger::Info("Switching exit nodes, removing previous exit node peer");
    } else {
      logger::Info("Exit node {} changed its addresses, removing its previous set-up", config.PublicKey);
    }
    // From here on a failure returns with no exit node connected, since the previous one is
    // already gone.
    removeLocked(session);
  }

  // A resolver supplied by the session takes precedence over the general one. Name resolution and
  // the address check below come before the first change for the new node, so their errors need no
  // clean-up.
  auto resolved = session.resolve ? session.resolve(endpointWithPort(config))
                                  : util::ResolveDomain(endpointWithPort(config));
  if (!resolved) return Wrapf(resolved.error(), "failed to resolve exit node endpoint");

  auto normalized = network::NormalizeTunnelIP(config.TunnelIP);
  if (!normalized) {
    return Fail(Error::Wrap(fmt::format("invalid exit node tunnel IP {}", gofmt::Quote(config.TunnelIP)),
                            normalized.error()));
  }
  // The address goes in before the route, which names it as its gateway.
  if (auto st = network::AddSecondaryAddress(session.interfaceName, *normalized); !st) {
    return Wrapf(st.error(), fmt::format("failed to add secondary address {} for exit node", *normalized));
  }

  auto text = peerText(config, *resolved, session.persistentKeepalive);
  // A value refused by peerText and a text refused by the engine end in the same branch, so both
  // take the secondary address away again.
  Status configured = text ? session.engine->IpcSet(*text) : Status(Fail(text.error()));
  if (!configured) {
    // The address alone would be half an exit node.
    if (auto st = network::RemoveSecondaryAddress(session.interfaceName, *normalized); !st) {
      logger::Warn("Failed to remove secondary address {} for exit node: {}", *normalized, st.error());
    }
    return Wrapf(configured.error(), "failed to configure exit node peer");
  }

  std::string serverAddress = AddressPart(config.ServerIP);
  std::string tunnelAddress = AddressPart(config.TunnelIP);
  // A missing route is only logged: the peer is already configured and the connection still counts
  // as made. Without an interface name no route is attempted.
  if (!session.interfaceName.empty()) {
    if (auto st = network::AddRouteForNetworkConfigWithGateway(serverAddress + "/32", tunnelAddress); !st) {
      logger::Warn("Failed to add route for exit node server IP: {}", st.error());
    }
  }
  installTranslationLocked(config, session);

  ExitNodeConfig stored = config;
  // The record holds the names that were accepted, not those that were sent, so later comparisons
  // and removals work from what was actually kept.
  stored.Aliases = addAliasRecordsLocked(config.Aliases, config.ServerIP, session);
  exitNode_ = std::move(stored);

  // Started last, when the address, peer and record it depends on exist; removeLocked stops it
  // first.
  if (session.startMonitor) session.startMonitor(serverAddress, tunnelAddress);
  logger::Info("Connected to exit node at {}", *resolved);
  return {};
}

// Makes the host appear to the exit node under the secondary address while its own programs keep
// using the primary one. If an address is unusable it warns and returns, and Connect carries on
// without translation.
void Connection::installTranslationLocked(const ExitNodeConfig& config, const Session& session) {
  if (!session.middleDevice) return;
  std::string serverText = AddressPart(config.ServerIP);
  std::string tunnelText = AddressPart(config.TunnelIP);
  auto server = IPAddr::Parse(serverText);
  auto tunnel = IPAddr::Parse(tunnelText);
  if (!server || !tunnel || !server->Is4() || !tunnel->Is4()) {
    auto why = [](const std::optional<IPAddr>& ip, const std::string& text) {
      // Each address gets its own reason, and "<nil>" marks the one that is fine: a good server
      // with tunnel fd00::2 logs server=<nil> and "fd00::2 is not an IPv4 address".
      if (!ip) return fmt::format("ParseAddr({}): unable to parse IP", gofmt::Quote(text));
      return ip->Is4() ? std::string("<nil>") : fmt::format("{} is not an IPv4 address", text);
    };
    logger::Warn("Exit node NAT: skipping source-NAT setup, invalid address (server={} tunnel={})",
                 why(server, serverText), why(tunnel, tunnelText));
    return;
  }
  if (!session.primaryTunnelIP || !session.primaryTunnelIP->Is4()) {
    logger::Warn("Exit node NAT: skipping source-NAT setup, no primary tunnel IP recorded");
    return;
  }
  // Both handlers share this object, so replies are handled by the same translator that saw the
  // outbound packets, and it lives as long as either handler holds it.
  std::shared_ptr<device::ExitNodeNAT> nat = device::NewExitNodeNAT();
  IPAddr serverIP = *server;
  IPAddr tunnelIP = *tunnel;
  IPAddr primaryIP = *session.primaryTunnelIP;
  // The host's packets to the exit node leave with the address the exit node expects.
  session.middleDevice->AddRule(serverIP, [nat, tunnelIP](std::span<uint8_t> packet) {
    nat->FixOutboundSource(packet, tunnelIP);
    return false;
  });
  // Its replies to flows the host opened go back to the primary address.
  session.middleDevice->AddRule(tunnelIP, [nat, serverIP, primaryIP](std::span<uint8_t> packet) {
    // The source is checked because other peers may also send to the secondary address; their
    // packets are left unchanged.
    if (device::IPv4SourceEquals(packet, serverIP)) nat->FixInboundDest(packet, primaryIP);
    return false;
  });
  logger::Debug(
      "Exit node NAT: intercepting traffic to {}, translating source/dest between {} (primary) and {} (exit node "
      "secondary)",
      serverIP.ToString(), primaryIP.ToString(), tunnelIP.ToString());
}

// Returns the valid names without repeats, in order. A name is in the result even if there is no
// DNS proxy or the proxy refused the record, so the result says what belongs to the node, not what
// resolves.
std::vector<std::string> Connection::addAliasRecordsLocked(const std::vector<std::string>& names,
                                                           const std::string& serverIP, const Session& session) {
  std::vector<std::string> kept;
  auto server = IPAddr::Parse(AddressPart(serverIP));
  for (const auto& name : names) {
    if (auto st = dns::CheckRecordName(name); !st) {
      logger::Warn("Failed to add DNS record for exit node alias {}: {}", name, st.error());
      continue;
    }
    if (contains(kept, name)) continue;
    // Kept before the record is tried, so that a later removal covers the name whatever the proxy
    // answered.
    kept.push_back(name);
    if (!session.dnsProxy || !server) continue;
    logger::Debug("Adding alias {} to the edit node", name);
    if (auto st = session.dnsProxy->AddDNSRecord(name, *server, kExitNodeSite); !st) {
      logger::Warn("Failed to add DNS record for exit node alias {}: {}", name, st.error());
    }
  }
  return kept;
}

void Connection::removeAliasRecordsLocked(const std::vector<std::string>& names, const std::string& serverIP,
                                          const Session& session) {
  auto server = IPAddr::Parse(AddressPart(serverIP));
  if (!session.dnsProxy || !server) return;
  // The address and site must be those used when adding, so records of the same name under other
  // sites stay.
  for (const auto& name : names) session.dnsProxy->RemoveDNSRecordForSite(name, *server, kExitNodeSite);
}

// Works by difference, so names in both lists keep their records without a gap. With {a, b} stored
// and {b, c, c} wanted, c is added once, a is removed and {b, c} is stored.
void Connection::updateAliasesLocked(const std::vector<std::string>& aliases, const Session& session) {
  if (!exitNode_) return;
  std::vector<std::string> added;
  for (const auto& name : aliases) {
    if (!contains(exitNode_->Aliases, name) && !contains(added, name)) added.push_back(name);
  }
  std::vector<std::string> removed;
  for (const auto& name : exitNode_->Aliases) {
    if (!contains(aliases, name)) removed.push_back(name);
  }
  // From here `added` holds just the accepted names; an invalid one does not reach the stored
  // list.
  added = addAliasRecordsLocked(added, exitNode_->ServerIP, session);
  removeAliasRecordsLocked(removed, exitNode_->ServerIP, session);
  std::vector<std::string> next;
  for (const auto& name : exitNode_->Aliases) {
    if (!contains(removed, name)) next.push_back(name);
  }
  next.insert(next.end(), added.begin(), added.end());
  exitNode_->Aliases = std::move(next);
}

// Applies a change rather than a full list, and removal wins: a name in both NewAliases and
// OldAliases is added, then removed, and not stored. From {a, b} with new {c} and old {a} comes
// {b, c}. Returns false when no exit node is connected.
bool Connection::Update(const ExitNodeUpdateData& update, const Session& session) {
  std::lock_guard lock(mu_);
  if (!exitNode_) return false;
  std::vector<std::string> added = addAliasRecordsLocked(update.NewAliases, exitNode_->ServerIP, session);
  removeAliasRecordsLocked(update.OldAliases, exitNode_->ServerIP, session);
  std::vector<std::string> next;
  for (const auto& name : exitNode_->Aliases) {
    if (!contains(update.OldAliases, name)) next.push_back(name);
  }
  for (const auto& name : added) {
    // A new alias may already be stored, so it is checked against `next` to keep the list free of
    // repeats.
    if (!contains(update.OldAliases, name) && !contains(next, name)) next.push_back(name);
  }
  exitNode_->Aliases = std::move(next);
  return true;
}

// Succeeds even when nothing is connected or a step fails, since removeLocked only logs its
// failures.
Status Connection::Disconnect(const Session& session) {
  std::lock_guard lock(mu_);
  removeLocked(session);
  return {};
}

// Undoes the set-up as far as it can: a failing step is logged and the next still runs, so one
// error does not leave the rest behind.
void Connection::removeLocked(const Session& session) {
  if (!exitNode_) return;
  // The record is moved out and cleared first, so the node counts as disconnected whatever the
  // steps below return; they work from `node`.
  ExitNodeConfig node = std::move(*exitNode_);
  exitNode_.reset();
  // The monitor goes before the peer, so it does not watch a peer that is being taken away.
  if (session.stopMonitor) session.stopMonitor();
  removeAliasRecordsLocked(node.Aliases, node.ServerIP, session);

  if (session.engine) {
    if (auto st = peers::RemovePeer(*session.engine, node.PublicKey); !st) {
      logger::Warn("Failed to remove exit node peer: {}", st.error());
    }
  }
  std::string serverAddress = AddressPart(node.ServerIP);
  std::string tunnelAddress = AddressPart(node.TunnelIP);
  if (session.middleDevice) {
    // These are the two addresses under which installTranslationLocked registered its handlers.
    if (auto ip = IPAddr::Parse(serverAddress)) session.middleDevice->RemoveRule(*ip);
    if (auto ip = IPAddr::Parse(tunnelAddress)) session.middleDevice->RemoveRule(*ip);
  }
  if (!session.interfaceName.empty()) {
    // Must name the same destination and gateway as the route Connect added.
    if (auto st = network::RemoveRouteForNetworkConfigWithGateway(serverAddress + "/32", tunnelAddress); !st) {
      logger::Warn("Failed to remove route for exit node server IP: {}", st.error());
    }
  }
  std::string secondary = secondaryAddress(node.TunnelIP);
  if (auto st = network::RemoveSecondaryAddress(session.interfaceName, secondary); !st) {
    logger::Warn("Failed to remove secondary address {} for exit node: {}", secondary, st.error());
  }
  logger::Info("Disconnected from exit node");
}

}  // namespace norvan::exitnode
