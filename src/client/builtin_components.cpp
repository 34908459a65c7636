// The session components this build links in, adapted to the client's seams.
#include "client/components.h"

#include <cstdlib>
#include <string>

#include "dns/dns_proxy.h"
#include "dns/override/dns_override.h"
#include "dns/sysresolver.h"
#include "exitnode/pinger.h"
#include "logger/logger.h"
#include "peers/monitor/monitor.h"

namespace norvan::client {

namespace {

// Fits the client's monitor interface to the one in dns. Both are called SystemDNSMonitor, so the
// wrapped class must keep its dns:: qualifier; unqualified, the name means the interface this
// class derives from.
class HostDNSMonitor final : public SystemDNSMonitor {
 public:
  HostDNSMonitor(Duration interval, DNSChangeCallback onChange) : monitor_(interval, std::move(onChange)) {}
  void Start(const ContextPtr& ctx) override { monitor_.Start(ctx); }
  void Stop() override { monitor_.Stop(); }
  void SetExcludeIP(const IPAddr& address) override { monitor_.SetExcludeIP(address); }

 private:
  // Held by value, so the wrapped monitor lives exactly as long as the adapter that the client
  // owns.
  dns::SystemDNSMonitor monitor_;
};

class HostDNSOverride final : public DNSOverride {
 public:
  Status SetupDNSOverride(const std::string& interfaceName, const IPAddr& proxyIP,
                          const std::vector<std::string>& matchDomains) override {
    return override_.SetupDNSOverride(interfaceName, proxyIP, matchDomains);
  }
  Status RestoreDNSOverride() override { return override_.RestoreDNSOverride(); }
  void CleanupStaleState() override { override_.CleanupStaleState(); }

 private:
  dns::override::DNSOverride override_;
};

// An unset variable and one set to an empty text both give an empty string, which selects neither
// test mode. The name is copied into a std::string because getenv needs a terminated C string.
std::string testOnlyPathMonitor() {
  const char* value = std::getenv(std::string(kTestOnlyPathMonitorEnv).c_str());
  return value != nullptr ? value : "";
}

}  // namespace

// Fills the set in two parts: the entries that do not depend on the environment come first, the
// path monitor last, because its test switch can end the function early.
ClientComponents BuiltinComponents() {
  ClientComponents components;
  components.newDNSProxy = [](DNSProxySettings s) -> Result<std::shared_ptr<dns::DNSProxy>> {
    auto proxy = dns::DNSProxy::NewDNSProxy(std::move(s.middleDevice), s.mtu, s.utilitySubnet, std::move(s.upstreamDNS),
                                            s.tunnelDNS, s.tunnelIP, std::move(s.matchDomains), std::move(s.publicDNS));
    // A failed creation is passed on as the error of this Result, so the caller sees the proxy's
    // own message.
    if (!proxy) return Fail(proxy.error());
    return std::shared_ptr<dns::DNSProxy>(std::move(*proxy));
  };
  components.newSystemDNSMonitor = [](Duration interval, DNSChangeCallback onChange) -> std::unique_ptr<SystemDNSMonitor> {
    return std::make_unique<HostDNSMonitor>(interval, std::move(onChange));
  };
  // Made here, not through a factory like its neighbours: copies of the returned components share
  // this one override.
  components.dnsOverride = std::make_shared<HostDNSOverride>();
  components.newHolePunchManager = [](HolePunchSettings settings) { return holepunch::NewManager(std::move(settings)); };
  components.pingExitNodes = [](const std::vector<websocket::ExitNodePingCandidate>& candidates,
                                const std::string& preferredEndpoint, bool excludePreviouslyConnected) {
    return exitnode::PingExitNodes(candidates, preferredEndpoint, excludePreviouslyConnected);
  };
  components.newLinkMonitor = network::LinkMonitor::Start;
  std::string testOnly = testOnlyPathMonitor();
  // Returning here leaves newPathMonitor unset, while the components assigned above stay usable.
  if (testOnly == "off") {
    logger::Warn("{}=off: no path monitor (test-only)", kTestOnlyPathMonitorEnv);
    return components;
  }
  // With a value other than "off" or "fast", these timings keep their defaults.
  peers::monitor::MonitorTimings timings;
  if (testOnly == "fast") {
    using namespace std::chrono_literals;
    logger::Warn("{}=fast: path monitor and route optimizer periods shortened (test-only)", kTestOnlyPathMonitorEnv);
    timings.probeIntervals.minInterval = 1s;
    timings.probeIntervals.maxInterval = 2s;
    timings.holepunchMinInterval = 1s;
    timings.holepunchMaxInterval = 2s;
    components.routeOptimizer.interval = 1s;
    // Eight optimizer periods of 1 s fit into this hold-down.
    components.routeOptimizer.holdDown = 8s;
  }
  // The timings are handed over here, so changes to them must come before this line.
  components.newPathMonitor = peers::monitor::MakeMonitorFactory(timings);
  return components;
}

}  // namespace norvan::client
