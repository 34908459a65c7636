// The path check task: at an adaptive period it checks the sites' LAN endpoints, then
// tests their public endpoints from the WireGuard port and decides relay or direct.
//
// Decisions per site: three failed tests in a row while direct ask the server for the
// relay (again at every further failure until the site is marked relayed, which resets the
// count); a successful test while relayed asks for the way back (again at every further
// success until the site is marked direct). With the relay forced no test is sent at all,
// and a site on a LAN endpoint is not tested here.
#include "base/gofmt.h"
#include "logger/logger.h"
#include "peers/monitor/monitor.h"

namespace norvan::peers::monitor {

Status PeerMonitor::startHolepunchMonitorLocked() {
  if (!holepunchTester_) return Fail("holepunch tester not initialized (sharedBind not provided)");
  if (holepunchTask_.joinable()) return Fail("holepunch monitor already running");
  if (auto st = holepunchTester_->Start(); !st) return Wrapf(st.error(), "failed to start holepunch tester");
  if (!manualPathChecks_) {
    holepunchTask_ = std::jthread([this](const std::stop_token& stop) { runHolepunchMonitor(stop); });
  }
  logger::Info("Started holepunch connection monitor");
  return {};
}

void PeerMonitor::stopHolepunchMonitor() {
  std::jthread task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(holepunchTask_);
  }
  if (task.joinable()) {
    task.request_stop();
    holepunchSignal_->Notify();
  }
  // Cancels a check under way, so the join below does not wait out its tests.
  if (holepunchTester_) holepunchTester_->Stop();
  if (task.joinable()) task.join();
  logger::Info("Stopped holepunch connection monitor");
}

void PeerMonitor::runHolepunchMonitor(const std::stop_token& stop) {
  MonoTime next;
  {
    std::lock_guard lock(mutex_);
    holepunchInterval_.Reset();
    holepunchUpdate_ = false;
    next = MonoClock::now();  // the first check at once
  }
  while (!stop.stop_requested()) {
    uint64_t seen = holepunchSignal_->Generation();
    bool update = false;
    Duration min{};
    {
      std::lock_guard lock(mutex_);
      update = std::exchange(holepunchUpdate_, false);
      if (update) {
        holepunchInterval_.Reset();
        min = holepunchInterval_.Current();
      }
    }
    if (update) {
      next = MonoClock::now() + min;
      logger::Debug("Holepunch monitor interval updated, reset to {}", gofmt::FormatDuration(min));
      continue;
    }
    if (MonoClock::now() < next) {
      holepunchSignal_->WaitChange(seen, next);
      continue;
    }
    bool changed = RunPathChecks();
    if (stop.stop_requested()) return;
    std::lock_guard lock(mutex_);
    if (changed) {
      holepunchInterval_.Reset();
    } else {
      holepunchInterval_.Grow();
    }
    next = MonoClock::now() + holepunchInterval_.Current();
  }
}

bool PeerMonitor::RunPathChecks() {
  bool localChanged = checkLocalEndpoints();
  bool holepunchChanged = checkHolepunchEndpoints();
  return localChanged || holepunchChanged;
}

bool PeerMonitor::checkHolepunchEndpoints() {
  std::vector<int64_t> sites;
  std::vector<std::string> endpoints;
  Duration timeout;
  int maxAttempts;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || forceRelay_ || !holepunchTester_) return false;
    for (const auto& [siteId, endpoint] : holepunchEndpoints_) {
      auto active = localActiveEndpoint_.find(siteId);
      if (active != localActiveEndpoint_.end() && !active->second.empty()) continue;
      sites.push_back(siteId);
      endpoints.push_back(endpoint);
    }
    timeout = timings_.holepunchTimeout;
    maxAttempts = timings_.holepunchMaxAttempts;
  }
  if (sites.empty()) return false;

  // Every site at once: one wait of at most the time-out per check, however many sites.
  auto results = holepunchTester_->TestEndpoints(endpoints, timeout);

  bool changed = false;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const int64_t siteId = sites[i];
    const auto& r = results[i];
    bool hadStatus = false, previous = false, relayed = false, wgConnected = false, running = false;
    Duration wgRTT{};
    int failures = 0;
    std::string endpoint;
    {
      std::lock_guard lock(mutex_);
      if (!holepunchEndpoints_.contains(siteId)) continue;  // removed while it was tested
      if (auto s = holepunchStatus_.find(siteId); s != holepunchStatus_.end()) {
        hadStatus = true;
        previous = s->second;
      }
      holepunchStatus_[siteId] = r.Success;
      relayed = relayedPeers_[siteId];
      failures = r.Success ? 0 : holepunchFailures_[siteId] + 1;
      holepunchFailures_[siteId] = failures;
      wgConnected = wgConnectionStatus_[siteId];
      if (wgConnected) wgRTT = wgConnectionRTT_[siteId];
      endpoint = holepunchEndpoints_[siteId];
      running = running_;
    }
    if (!hadStatus || previous != r.Success) {
      if (r.Success) {
        logger::Info("Holepunch to site {} ({}) is CONNECTED (RTT: {})", siteId, endpoint, gofmt::FormatDuration(r.RTT));
      } else if (r.Err) {
        logger::Warn("Holepunch to site {} ({}) is DISCONNECTED: {}", siteId, endpoint, *r.Err);
      } else {
        logger::Warn("Holepunch to site {} ({}) is DISCONNECTED", siteId, endpoint);
      }
      changed = true;
    }
    if (siteStatus_) {
      siteStatus_->SiteHolepunch(siteId, r.Success);
      // The round trip shown is the tunnel's, as the probes measured it: a relayed site's
      // failing direct test must not make a connected site show none.
      siteStatus_->SiteConnection(siteId, wgConnected, wgRTT, endpoint, relayed, false);
    }
    if (!running) return changed;
    if (!r.Success && !relayed && failures >= maxAttempts) {
      logger::Info("Holepunch to site {} failed {} times, triggering relay", siteId, failures);
      if (auto st = sendRelay(siteId); !st) logger::Error("Failed to request relay for site {}: {}", siteId, st.error());
    } else if (r.Success && relayed) {
      logger::Info("Holepunch to site {} succeeded while relayed, switching to direct connection", siteId);
      if (auto st = sendUnRelay(siteId); !st) {
        logger::Error("Failed to request direct connection for site {}: {}", siteId, st.error());
      }
    }
  }
  return changed;
}

}  // namespace norvan::peers::monitor
