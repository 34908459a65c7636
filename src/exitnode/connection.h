// The exit node connection: one exit node as an extra WireGuard peer of the tunnel. The
// client gets a second tunnel address of its own (the one the exit node expects as source),
// the exit node's server address is routed to its peer, the middle device translates the
// host's packets to the server address to that second source and the replies back to the
// primary address, the exit node's alias names resolve to its server address, and the path
// monitor pings it. At most one exit node is connected; connecting another replaces it.
//
// A connection either completes its required steps (address, peer) or leaves nothing
// behind; later steps (route record, translation, names, monitor) are logged when they
// fail. Removal undoes everything, step by step, logging what fails.
//
// Threads: the control channel's handler task and the client's teardown. mu_ is held across
// a whole connect, removal or alias update, engine and host changes included; the
// translation's packet handlers run on the engine's tasks and use only the translation
// table's own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "websocket/messages.h"

namespace norvan::device {
class MiddleDevice;
}
namespace norvan::dns {
class DNSProxy;
}
namespace norvan::wg {
class IpcDevice;
}

namespace norvan::exitnode {

using ExitNodeConfig = websocket::ExitNodeConfig;
using ExitNodeUpdateData = websocket::ExitNodeUpdateData;

// What the connection works on: the session's resources as they are now. Everything but the
// engine may be absent; the steps that need an absent part are skipped.
struct Session {
  std::shared_ptr<wg::IpcDevice> engine;
  std::shared_ptr<device::MiddleDevice> middleDevice;
  std::shared_ptr<dns::DNSProxy> dnsProxy;
  // The tunnel interface; empty: the host route is not recorded.
  std::string interfaceName;
  // The client's primary tunnel address (the connect answer's), the translation's target.
  std::optional<IPAddr> primaryTunnelIP;
  // The peer manager's keepalive for the exit node's peer.
  int persistentKeepalive = 0;
  // The exit node's connectivity monitor (server address, tunnel address), and its stop.
  std::function<void(const std::string&, const std::string&)> startMonitor;
  std::function<void()> stopMonitor;
  // "address:port" from "host:port"; util::ResolveDomain when empty.
  std::function<Result<std::string>(std::string_view endpoint)> resolve;
};

class Connection {
 public:
  // The steps of connecting. Errors: "incomplete exit node configuration", "wireguard device
  // not initialized", "failed to resolve exit node endpoint: %w", "invalid exit node tunnel
  // IP %q: %w", "failed to add secondary address %s for exit node: %w", "failed to configure
  // exit node peer: %w".
  Status Connect(const ExitNodeConfig& config, const Session& session);
  // Removes the connected exit node, if any; never fails (each step logs its failure).
  Status Disconnect(const Session& session);
  // client/wg/exitnode/data/update: records for the new names, none for the old; false when
  // no exit node is connected.
  bool Update(const ExitNodeUpdateData& update, const Session& session);
  // Forgets the exit node without undoing anything (the tunnel goes down as a whole).
  void Forget();
  std::optional<ExitNodeConfig> Current() const;

 private:
  void removeLocked(const Session& session);
  void updateAliasesLocked(const std::vector<std::string>& aliases, const Session& session);
  // Adds a record per name (the server address, site 0); the names kept, without those
  // that are not DNS names.
  std::vector<std::string> addAliasRecordsLocked(const std::vector<std::string>& names, const std::string& serverIP,
                                                 const Session& session);
  void removeAliasRecordsLocked(const std::vector<std::string>& names, const std::string& serverIP,
                                const Session& session);
  void installTranslationLocked(const ExitNodeConfig& config, const Session& session);

  mutable std::mutex mu_;
  std::optional<ExitNodeConfig> exitNode_;
};

// The address part of "100.90.200.1/24": the text before the first "/".
std::string AddressPart(std::string_view cidr);

}  // namespace norvan::exitnode
