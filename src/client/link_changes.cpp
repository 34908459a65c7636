// Network changes under the tunnel: a link monitor per session reports bursts of changes
// (another uplink, a lost address, a new default route), and the client answers each as it
// answers a rebind request of the local API - a fresh UDP socket for the shared bind - and
// then has the paths tested again at once, so that a laptop that changes networks or wakes
// from sleep recovers without being told.
//
// The monitor's callback runs on the monitor's task inside the session's gate, so a
// teardown never races it; the session's Close stops the monitor after shutting the gate.
#include "client/client.h"
#include "client/session_gate.h"
#include "logger/logger.h"
#include "peers/manager.h"

namespace norvan::client {

void Client::startLinkMonitor(const std::string& interfaceName) {
  if (!components_.newLinkMonitor) return;
  // None after a repeated connect answer, which finds the monitor running.
  std::shared_ptr<SessionGate> gate =
      session_.With([](SessionParts& p) { return p.linkMonitor ? nullptr : p.gate; });
  if (!gate) return;
  network::LinkMonitorOptions options;
  options.ignoreInterface = interfaceName;
  auto monitor = components_.newLinkMonitor(options, [this, gate](const std::string& causes) {
    SessionGate::Pass pass(*gate);
    if (pass) onNetworkChange(causes);
  });
  if (!monitor) {
    logger::Warn("Failed to watch network changes: {}", monitor.error());
    return;
  }
  session_.With([&](SessionParts& p) { p.linkMonitor = std::move(*monitor); });
}

void Client::onNetworkChange(const std::string& causes) {
  logger::Info("Network change detected ({}), rebinding UDP socket", causes);
  if (auto st = RebindSocket(); !st) {
    logger::Error("Failed to rebind after network change: {}", st.error());
    return;
  }
  {
    std::lock_guard lock(powerModeMu_);
    if (currentPowerMode_ == PowerMode::kLow) return;
  }
  if (auto pm = getPeerManager()) {
    if (auto monitor = pm->GetPeerMonitor()) monitor->ResetPeerHolepunchInterval();
  }
}

}  // namespace norvan::client
