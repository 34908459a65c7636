// The parts of a tunnel session that live in modules of their own and that the client only
// drives: hole punching towards the exit nodes, the watcher of the host's DNS servers, the
// system DNS override, the exit node pinger and the peers' path monitor (whose interface is
// the peer manager's). The client holds each behind the small
// interface below and creates it through `ClientComponents`; a component whose factory is
// empty is absent, and the client then skips every step that would use it, as it does for
// an object that failed to come up. `BuiltinComponents` lists what this build links in.
//
// Threads: the interfaces are called from the client's tasks (control channel handlers,
// API requests, timers); implementations synchronise themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "peers/path_monitor.h"
#include "websocket/messages.h"

namespace norvan::bind {
class SharedBind;
}

namespace norvan::client {

// One exit node of the hole punch rotation; the rotation is keyed by Endpoint. Callers
// replace a relay port of 0 by kDefaultRelayPort before handing an entry in.
struct HolePunchExitNode {
  std::string Endpoint;
  uint16_t RelayPort = 0;
  std::string PublicKey;
  std::vector<int64_t> SiteIds;
};

inline constexpr uint16_t kDefaultRelayPort = 21820;

// Keeps the NAT mapping of the shared UDP socket open towards the exit nodes.
class HolePunchManager {
 public:
  virtual ~HolePunchManager() = default;
  virtual void SetToken(const std::string& token) = 0;
  virtual void SetPublicDNS(const std::vector<std::string>& servers) = 0;
  // Errors: "hole punch already running".
  virtual Status StartMultipleExitNodes(const std::vector<HolePunchExitNode>& nodes) = 0;
  virtual void Stop() = 0;
  // False when the endpoint is already in the rotation.
  virtual bool AddExitNode(const HolePunchExitNode& node) = 0;
  virtual bool RemoveExitNode(const std::string& endpoint) = 0;
  // Takes the site off every node's list and drops the nodes left without sites; returns
  // how many were dropped.
  virtual int RemoveExitNodesByPeer(int64_t siteId) = 0;
  virtual std::vector<HolePunchExitNode> GetExitNodes() = 0;
  // One pass of sends now.
  virtual Status TriggerHolePunch() = 0;
  virtual void SetServerHolepunchInterval(Duration min, Duration max) = 0;
  virtual void ResetServerHolepunchInterval() = 0;
};

struct HolePunchSettings {
  std::shared_ptr<bind::SharedBind> sharedBind;
  std::string clientID;
  std::string clientType;  // "client"
  std::string publicKey;   // standard Base64
  std::vector<std::string> publicDNS;
  Duration sendInterval{};
  Duration intervalMin{};
  Duration intervalMax{};
  Duration defaultIntervalMin{};
  Duration defaultIntervalMax{};
};

// Watches the host's own DNS servers and reports a changed, healthy list.
class SystemDNSMonitor {
 public:
  virtual ~SystemDNSMonitor() = default;
  // Examines once at once, then every interval until Stop or the context ends.
  virtual void Start(const ContextPtr& ctx) = 0;
  // Idempotent.
  virtual void Stop() = 0;
  // An address never to report (the DNS proxy's own, once the system points at it).
  virtual void SetExcludeIP(const IPAddr& address) = 0;
};
using DNSChangeCallback = std::function<void(const std::vector<std::string>& servers)>;

// Points the system's DNS for the tunnel interface at the DNS proxy and takes it back. The
// match domains say which names the proxy is for (none: every name).
class DNSOverride {
 public:
  virtual ~DNSOverride() = default;
  virtual Status SetupDNSOverride(const std::string& interfaceName, const IPAddr& proxyIP,
                                  const std::vector<std::string>& matchDomains) = 0;
  virtual Status RestoreDNSOverride() = 0;
  // Puts back what a run that died left overridden (the daemon's start, the service's stop).
  virtual void CleanupStaleState() = 0;
};

// Measures the exit node candidates the server offers (no preferred node: empty text).
using ExitNodePinger = std::function<std::vector<websocket::ExitNodePingResult>(
    const std::vector<websocket::ExitNodePingCandidate>& candidates, const std::string& preferredEndpoint,
    bool excludePreviouslyConnected)>;

struct ClientComponents {
  std::function<std::unique_ptr<HolePunchManager>(HolePunchSettings)> newHolePunchManager;
  std::function<std::unique_ptr<SystemDNSMonitor>(Duration interval, DNSChangeCallback onChange)>
      newSystemDNSMonitor;
  std::shared_ptr<DNSOverride> dnsOverride;
  ExitNodePinger pingExitNodes;
  peers::MonitorFactory newPathMonitor;
};

// The components this build has: the system DNS monitor and the DNS override. Hole
// punching, the exit node pinger and the path monitor are absent.
ClientComponents BuiltinComponents();

}  // namespace norvan::client
