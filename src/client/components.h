// The parts of a tunnel session that live in modules of their own and that the client only
// drives: hole punching towards the exit nodes, the watcher of the host's DNS servers, the
// system DNS override, the DNS proxy, the exit node pinger and the peers' path monitor
// (whose interface is the peer manager's). The client holds each behind the small
// interface below and creates it through `ClientComponents`; a component whose factory is
// empty is absent, and the client then skips every step that would use it, as it does for
// an object that failed to come up. A component of a session is a member of its
// `SessionParts` (session.h), at the place its teardown order gives it.
// `BuiltinComponents` lists what this build links in.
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
#include "holepunch/manager.h"
#include "network/link_monitor.h"
#include "peers/path_monitor.h"
#include "peers/route_optimizer.h"
#include "websocket/messages.h"

namespace norvan::device {
class MiddleDevice;
}
namespace norvan::dns {
class DNSProxy;
}

namespace norvan::client {

// Hole punching towards the exit nodes (holepunch/manager.h): the rotation's entries, the
// manager the client drives and what it is made from.
using HolePunchExitNode = holepunch::ExitNode;
using HolePunchManager = holepunch::Manager;
using HolePunchSettings = holepunch::Settings;
using holepunch::kDefaultRelayPort;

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

// Watches the host's network under the tunnel and reports each burst of changes.
using LinkMonitorFactory = std::function<Result<std::unique_ptr<network::LinkMonitor>>(
    network::LinkMonitorOptions options, network::LinkChangeCallback onChange)>;

// What the DNS proxy of a session is made from: the middle device it answers on, the
// connect answer's utility subnet and tunnel address, and the session's DNS settings.
struct DNSProxySettings {
  std::shared_ptr<device::MiddleDevice> middleDevice;
  int mtu = 0;
  std::string utilitySubnet;
  std::vector<std::string> upstreamDNS;
  bool tunnelDNS = false;
  std::string tunnelIP;
  std::vector<std::string> matchDomains;
  std::vector<std::string> publicDNS;
};
using DNSProxyFactory = std::function<Result<std::shared_ptr<dns::DNSProxy>>(DNSProxySettings settings)>;

struct ClientComponents {
  DNSProxyFactory newDNSProxy;
  std::function<std::unique_ptr<HolePunchManager>(HolePunchSettings)> newHolePunchManager;
  std::function<std::unique_ptr<SystemDNSMonitor>(Duration interval, DNSChangeCallback onChange)>
      newSystemDNSMonitor;
  std::shared_ptr<DNSOverride> dnsOverride;
  ExitNodePinger pingExitNodes;
  peers::MonitorFactory newPathMonitor;
  peers::RouteOptimizerSettings routeOptimizer;
  LinkMonitorFactory newLinkMonitor;
};

// The components this build has: the DNS proxy, the system DNS monitor, the DNS override,
// hole punching, the exit node pinger, the path monitor and the link monitor.
ClientComponents BuiltinComponents();

// The test-only environment variable of the end-to-end world and the benchmarks: "fast"
// shortens the path monitor's periods (probes and path checks at most 2 s apart) and the
// route optimizer's (a pass every second, an 8 s hold-down) so that path switches can be
// watched without waiting minutes; "off" leaves the path monitor out, the figure the
// benchmark compares the monitor's cost with. Anything else is ignored.
inline constexpr std::string_view kTestOnlyPathMonitorEnv = "NORVAN_TEST_ONLY_PATH_MONITOR";

}  // namespace norvan::client
