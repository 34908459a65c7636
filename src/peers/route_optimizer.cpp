// The route optimizer: its rules, and the peer manager's task and pass that apply them to
// the ownership tables.
#include "peers/route_optimizer.h"

#include <algorithm>
#include <map>

#include "logger/logger.h"
#include "peers/manager.h"

namespace norvan::peers {

// Ranks by connection first, then direct over relayed, then round trip, so a direct 80 ms path
// beats a relayed 20 ms one. The order is strict: equal paths and two disconnected ones give
// false, which lets the caller keep the one it has.
bool isBetterConnection(const ConnectionQuality& candidate, const ConnectionQuality& best) {
  if (candidate.connected != best.connected) return candidate.connected;
  if (!candidate.connected) return false;
  if (candidate.relayed != best.relayed) return !candidate.relayed;
  // Zero means unknown, so such a path never wins on round trip and loses to a measured one.
  if (candidate.rtt == Duration::zero()) return false;
  if (best.rtt == Duration::zero()) return true;
  return candidate.rtt < best.rtt;
}

int64_t selectBestOwner(const std::set<int64_t>& claimants,
                        const std::function<ConnectionQuality(int64_t siteId)>& qualityOf) {
  int64_t best = -1;
  ConnectionQuality bestQuality;
  for (int64_t site : claimants) {
    ConnectionQuality q = qualityOf(site);
    // The set runs in ascending id, so ties go to the lowest id. The first claimant is taken even
    // when disconnected; an empty set gives -1.
    if (best == -1 || isBetterConnection(q, bestQuality)) {
      best = site;
      bestQuality = q;
    }
  }
  return best;
}

bool shouldSwitchOwner(const ConnectionQuality& current, const ConnectionQuality& candidate,
                       std::optional<MonoTime> lastOwnerChange, MonoTime now, const RouteOptimizerSettings& settings) {
  // A lost connection or a relay is worth a move at once, whatever the timing.
  if (current.connected != candidate.connected || current.relayed != candidate.relayed) return true;
  // Both sites have the same connected and relayed state from here on, so only two known round
  // trips can justify a move.
  if (!current.connected || current.rtt == Duration::zero() || candidate.rtt == Duration::zero()) return false;
  auto relative = Duration(static_cast<int64_t>(static_cast<double>(current.rtt.count()) * settings.relativeMargin));
  // The larger margin counts. With a minMargin of 10 ms and a relativeMargin of 0.25, a current
  // 100 ms needs a candidate of 75 ms or less; a current 20 ms falls under the 10 ms floor and
  // needs 10 ms or less.
  Duration margin = std::max(settings.minMargin, relative);
  if (candidate.rtt > current.rtt - margin) return false;
  return !lastOwnerChange || now - *lastOwnerChange >= settings.holdDown;
}

// ---- the peer manager's task and pass ----

void PeerManager::startRouteOptimizer() {
  std::shared_ptr<PathMonitor> monitor = GetPeerMonitor();
  if (monitor) {
    // Every probe report may change the best owner of a range: a pass soon after it.
    monitor->SetStatusChangeCallback([trigger = optimizerTrigger_](int64_t) {
      trigger->pending = true;
      trigger->signal.Notify();
    });
  }
  if (!optimizerSettings_.runInBackground) return;
  std::unique_lock lock(mu_);
  // A second start must not replace a running task: assigning over a jthread joins the old one,
  // whose pass needs the lock held here.
  if (closed_ || routeOptimizer_.joinable()) return;
  routeOptimizer_ = std::jthread([this](const std::stop_token& stop) { runRouteOptimizer(stop); });
}

void PeerManager::stopRouteOptimizer() {
  std::jthread task;
  {
    std::unique_lock lock(mu_);
    // Taken out under the lock but joined without it, since a running pass needs mu_ to finish. A
    // second call finds nothing to join.
    task = std::move(routeOptimizer_);
  }
  if (!task.joinable()) return;
  task.request_stop();
  optimizerTrigger_->signal.Notify();
  task.join();
}

void PeerManager::runRouteOptimizer(const std::stop_token& stop) {
  auto& trigger = *optimizerTrigger_;
  MonoTime tick = MonoClock::now() + optimizerSettings_.interval;
  while (!stop.stop_requested()) {
    // Read before the flag: a report that lands after the exchange has then moved the generation
    // on, so the wait below does not sleep through it.
    uint64_t seen = trigger.signal.Generation();
    bool triggered = trigger.pending.exchange(false);
    bool ticked = MonoClock::now() >= tick;
    if (ticked) tick += optimizerSettings_.interval;
    if (triggered || ticked) {
      optimizeRoutes();
      continue;
    }
    trigger.signal.WaitChange(seen, tick);
  }
}

std::optional<int64_t> PeerManager::GetOwner(const std::string& cidr) const {
  std::shared_lock lock(mu_);
  return ranges_.Owner(cidr);
}

std::vector<std::string> PeerManager::getWireGuardAllowedIPs(int64_t siteId) const {
  std::shared_lock lock(mu_);
  return getWireGuardAllowedIPsLocked(siteId);
}

std::vector<std::string> PeerManager::getWireGuardAllowedIPsLocked(int64_t siteId) const {
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return {};
  const std::string& serverIP = it->second.ServerIP;
  std::vector<std::string> out{serverIP.substr(0, serverIP.find('/')) + "/32"};
  for (auto& cidr : getOwnedAllowedIPsLocked(siteId)) {
    if (std::find(out.begin(), out.end(), cidr) == out.end()) out.push_back(cidr);
  }
  return out;
}

Status PeerManager::transferOwnershipLocked(const std::string& cidr, int64_t from, int64_t to) {
  // Changed first, so that the list built below for the old owner no longer holds the range.
  ranges_.SetOwner(cidr, to);
  if (auto it = peers_.find(from); it != peers_.end()) {
    if (auto st = RemoveAllowedIP(*device_, it->second.PublicKey, getWireGuardAllowedIPsLocked(from)); !st) {
      ranges_.SetOwner(cidr, from);
      return Failf("remove IP {} from site {}: {}", cidr, from, st.error());
    }
  }
  if (auto it = peers_.find(to); it != peers_.end()) {
    if (auto st = AddAllowedIP(*device_, it->second.PublicKey, cidr); !st) {
      return Failf("add IP {} to site {}: {}", cidr, to, st.error());
    }
  }
  return {};
}

void PeerManager::optimizeRoutes() {
  std::unique_lock lock(mu_);
  if (closed_ || !peerMonitor_) return;
  // One reading per site and pass; ranges share their claimants.
  std::map<int64_t, ConnectionQuality> qualities;
  // The cached readings also make the choice of the best site and the switch check judge the same
  // numbers.
  auto qualityOf = [&](int64_t site) {
    auto it = qualities.find(site);
    if (it == qualities.end()) it = qualities.emplace(site, peerMonitor_->GetConnectionQuality(site)).first;
    return it->second;
  };
  const MonoTime now = clock_.Now();
  // Moves change owners and change times but not the claims map, so this iteration stays valid.
  for (const auto& [cidr, claimants] : ranges_.Claims()) {
    if (claimants.size() < 2) continue;
    int64_t best = selectBestOwner(claimants, qualityOf);
    if (best == -1) continue;
    if (auto owner = ranges_.Owner(cidr)) {
      int64_t current = *owner;
      if (current == best) continue;
      if (!shouldSwitchOwner(qualityOf(current), qualityOf(best), ranges_.LastChange(cidr), now, optimizerSettings_)) {
        continue;
      }
      logger::Info("Route optimizer: moving {} from site {} to site {}", cidr, current, best);
      if (auto st = transferOwnershipLocked(cidr, current, best); !st) {
        logger::Error("Failed to transfer ownership of {} from site {} to site {}: {}", cidr, current, best, st.error());
        continue;
      }
      // Recorded only after a transfer that succeeded, so a failed one starts no hold-down.
      ranges_.RecordChange(cidr, now);
      continue;
    }
    // Without an owner there is no current path to compare with, so neither margin nor hold-down
    // applies.
    ranges_.SetOwner(cidr, best);
    ranges_.RecordChange(cidr, now);
    if (auto it = peers_.find(best); it != peers_.end()) {
      if (auto st = AddAllowedIP(*device_, it->second.PublicKey, cidr); !st) {
        logger::Error("Failed to assign IP {} to site {}: {}", cidr, best, st.error());
      }
    }
  }
}

}  // namespace norvan::peers
