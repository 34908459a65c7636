// LAN endpoints and rapid tests. A site may list endpoints on its local network; whenever
// one answers a test from the WireGuard port the site switches to it (the peer manager's
// switch callback and "client/wg/local"), and after three failed tests of the active one
// it falls back (the fall-back callback and "client/wg/unlocal"), followed at once by a
// rapid test that picks another LAN endpoint, keeps the public endpoint, or asks for the
// relay. Rapid tests are short bursts for decisions needed at once.
#include <algorithm>

#include "base/gofmt.h"
#include "logger/logger.h"
#include "peers/monitor/monitor.h"

namespace norvan::peers::monitor {

// Works on a snapshot taken under mutex_: sites already on a LAN endpoint are retested first, then
// the others are searched for one. The tests run without the lock, so each result is checked
// against localEndpoints_ again before it is stored. Returns true when a site was switched or fell
// back; a failure below the limit is not a change.
bool PeerMonitor::checkLocalEndpoints() {
  std::map<int64_t, std::vector<std::string>> candidates;
  std::map<int64_t, std::string> active;
  Duration timeout;
  int limit;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || !holepunchTester_) return false;
    for (const auto& [siteId, list] : localEndpoints_) {
      if (list.empty()) continue;
      candidates[siteId] = list;
      // A site without an entry gets an empty string here, which both passes below read as not
      // being on a LAN endpoint.
      active[siteId] = localActiveEndpoint_[siteId];
    }
    timeout = timings_.localTestTimeout;
    limit = timings_.holepunchMaxAttempts;
  }
  bool changed = false;

  // Sites on a LAN endpoint: is it still there? All tested at once.
  std::vector<int64_t> onLocal;
  std::vector<std::string> endpoints;
  for (const auto& [siteId, endpoint] : active) {
    if (endpoint.empty()) continue;
    onLocal.push_back(siteId);
    endpoints.push_back(endpoint);
  }
  if (!onLocal.empty()) {
    // Results are matched by position: results[i] belongs to endpoints[i] and onLocal[i], so the
    // two vectors must be filled in step.
    auto results = holepunchTester_->TestEndpoints(endpoints, timeout);
    for (std::size_t i = 0; i < onLocal.size(); ++i) {
      const int64_t siteId = onLocal[i];
      std::string publicEndpoint;
      std::vector<std::string> remaining;
      int failures = 0;
      {
        std::lock_guard lock(mutex_);
        auto list = localEndpoints_.find(siteId);
        // The site may have been removed, or its list emptied, while the test ran; its result is
        // then dropped without touching the maps.
        if (list == localEndpoints_.end() || list->second.empty()) continue;
        // A success resets the count, so only failures in a row add up. With the default limit of
        // 3 the count goes 1, 2, 3, and the third failure gets past the check below.
        failures = results[i].Success ? 0 : localFailures_[siteId] + 1;
        localFailures_[siteId] = failures;
        if (failures < limit) continue;
        localActiveEndpoint_[siteId].clear();
        localFailures_[siteId] = 0;
        holepunchFailures_[siteId] = 0;
        holepunchInterval_.Reset();
        publicEndpoint = holepunchEndpoints_[siteId];
        // The endpoint that just failed is left out of the rapid test: from A, B, C with B
        // failing, A and C remain. It stays in localEndpoints_, so a later pass can find it again.
        for (const auto& c : list->second) {
          if (c != endpoints[i]) remaining.push_back(c);
        }
      }
      logger::Warn("Local endpoint {} for site {} failed {} times, falling back to public/relay logic", endpoints[i],
                   siteId, failures);
      // The fall-back callback and the unlocal request come before the task starts; otherwise a
      // quick rapid test could announce a new LAN endpoint and then be undone by them.
      deactivateLocalEndpoint(siteId);
      goTask([this, siteId, publicEndpoint, remaining] { rapidTestOnLocalFallback(siteId, publicEndpoint, remaining); });
      changed = true;
    }
  }

  // Sites without one: their candidates in list order, the k-th of every site at once.
  std::map<int64_t, std::vector<std::string>> searching;
  for (const auto& [siteId, list] : candidates) {
    // This reads the snapshot, not the live map, so a site that fell back just above is not
    // searched here too; its rapid test already does that.
    if (active[siteId].empty()) searching[siteId] = list;
  }
  // With site 1 listing A and B and site 2 listing C, round 0 tests A and C together. If only C
  // answers, round 1 tests B alone; if B fails as well, round 2 finds the list used up and the
  // loop ends.
  for (std::size_t k = 0; !searching.empty(); ++k) {
    std::vector<int64_t> sites;
    std::vector<std::string> round;
    for (auto it = searching.begin(); it != searching.end();) {
      if (k >= it->second.size()) {
        it = searching.erase(it);
        continue;
      }
      sites.push_back(it->first);
      round.push_back(it->second[k]);
      ++it;
    }
    if (sites.empty()) break;
    auto results = holepunchTester_->TestEndpoints(round, timeout);
    for (std::size_t i = 0; i < sites.size(); ++i) {
      const int64_t siteId = sites[i];
      {
        std::lock_guard lock(mutex_);
        auto list = localEndpoints_.find(siteId);
        if (list == localEndpoints_.end() || list->second.empty() || !running_) {
          searching.erase(siteId);
          continue;
        }
        // The site stays in the search and has its next candidate tested in the following round.
        if (!results[i].Success) continue;
        localActiveEndpoint_[siteId] = round[i];
        localFailures_[siteId] = 0;
      }
      // The first endpoint in list order that answers wins, whatever its round trip time; later
      // candidates are not tried.
      searching.erase(siteId);
      logger::Info("Local endpoint {} for site {} is reachable (RTT: {}), switching to local connection", round[i],
                   siteId, gofmt::FormatDuration(results[i].RTT));
      activateLocalEndpoint(siteId, round[i]);
      changed = true;
    }
  }
  return changed;
}

// The callback is copied under mutex_ and run after it is released, so it may call methods of the
// monitor that take the same non-recursive lock.
void PeerMonitor::activateLocalEndpoint(int64_t siteId, const std::string& endpoint) {
  LocalSwitchCallback onSwitch;
  {
    std::lock_guard lock(mutex_);
    onSwitch = localSwitchCallback_;
  }
  if (onSwitch) onSwitch(siteId, endpoint);
  sendLocal(siteId, endpoint);
}

void PeerMonitor::deactivateLocalEndpoint(int64_t siteId) {
  LocalFallbackCallback onFallback;
  {
    std::lock_guard lock(mutex_);
    onFallback = localFallbackCallback_;
  }
  if (onFallback) onFallback(siteId);
  sendUnLocal(siteId);
}

// Blocks the caller until a test succeeds or the attempts run out. With the defaults and every
// test using its full timeout, that is 5 times 400 ms plus 4 pauses of 200 ms, or 2.8 s.
bool PeerMonitor::RapidTestPeer(int64_t siteId, const std::string& endpoint) {
  if (!holepunchTester_) {
    logger::Warn("Cannot perform rapid test: holepunch tester not initialized");
    return false;
  }
  const int attempts = timings_.rapidTestMaxAttempts;
  logger::Info("Starting rapid holepunch test for site {} at {} (max {} attempts, {} timeout each)", siteId, endpoint,
               attempts, gofmt::FormatDuration(timings_.rapidTestTimeout));
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto r = holepunchTester_->TestEndpoint(endpoint, timings_.rapidTestTimeout);
    if (r.Success) {
      logger::Info("Rapid test: site {} holepunch SUCCEEDED on attempt {} (RTT: {})", siteId, attempt,
                   gofmt::FormatDuration(r.RTT));
      std::lock_guard lock(mutex_);
      // Without this check operator[] would create entries again for a site removed during the
      // test.
      if (holepunchEndpoints_.contains(siteId)) {
        holepunchStatus_[siteId] = true;
        holepunchFailures_[siteId] = 0;
      }
      return true;
    }
    // There is no pause after the last attempt, and closing the monitor ends the pause and the
    // loop early.
    if (attempt < attempts && !sleepUnlessClosing(timings_.rapidTestInterval)) break;
  }
  logger::Warn("Rapid test: site {} holepunch FAILED after {} attempts, will relay", siteId, attempts);
  std::lock_guard lock(mutex_);
  if (holepunchEndpoints_.contains(siteId)) {
    holepunchStatus_[siteId] = false;
    holepunchFailures_[siteId] = attempts;
  }
  return false;
}

// Gives each candidate one try in list order and returns the first that answers, or an empty
// string when none does or the monitor is closing.
std::string PeerMonitor::RapidTestLocalEndpoints(int64_t siteId, const std::vector<std::string>& candidates) {
  if (!holepunchTester_ || candidates.empty()) return {};
  for (const auto& candidate : candidates) {
    auto r = holepunchTester_->TestEndpoint(candidate, timings_.rapidTestTimeout);
    if (!r.Success) {
      if (closing_) return {};
      continue;
    }
    logger::Info("Rapid test: local endpoint {} for site {} SUCCEEDED (RTT: {})", candidate, siteId,
                 gofmt::FormatDuration(r.RTT));
    // An endpoint that answers for a site no longer listed is still returned, but neither stored
    // nor announced. rapidTestOnLocalFallback checks the list itself before it acts on the result.
    bool stillListed = false;
    {
      std::lock_guard lock(mutex_);
      auto list = localEndpoints_.find(siteId);
      if (list != localEndpoints_.end() && !list->second.empty()) {
        stillListed = true;
        localActiveEndpoint_[siteId] = candidate;
        localFailures_[siteId] = 0;
      }
    }
    if (stillListed) sendLocal(siteId, candidate);
    return candidate;
  }
  logger::Info("Rapid test: no local endpoint reachable for site {}", siteId);
  return {};
}

void PeerMonitor::rapidTestOnLocalFallback(int64_t siteId, const std::string& publicEndpoint,
                                           const std::vector<std::string>& candidates) {
  if (!holepunchTester_) return;
  // Both at once: the remaining LAN endpoints on a second task, the public endpoint here.
  std::string local;
  bool publicWorks = false;
  {
    // The inner scope matters: the jthread joins at its end, so local is complete before it is
    // read below and the captured references outlive the thread.
    std::jthread localTest;
    if (!candidates.empty()) {
      try {
        localTest = std::jthread([&] { local = RapidTestLocalEndpoints(siteId, candidates); });
      } catch (const std::system_error&) {
        // If no thread can be started, the LAN test runs here first and the public test follows
        // it.
        local = RapidTestLocalEndpoints(siteId, candidates);
      }
    }
    if (!publicEndpoint.empty()) publicWorks = RapidTestPeer(siteId, publicEndpoint);
  }
  LocalSwitchCallback onSwitch;
  {
    std::lock_guard lock(mutex_);
    auto list = localEndpoints_.find(siteId);
    if (list == localEndpoints_.end() || list->second.empty()) return;
    onSwitch = localSwitchCallback_;
  }
  // A LAN endpoint wins even when the public one works too. RapidTestLocalEndpoints has already
  // stored it and sent the local request, so only the callback is left to run.
  if (!local.empty()) {
    if (onSwitch) onSwitch(siteId, local);
    logger::Info("Rapid fallback test: local connection {} viable for site {}", local, siteId);
  } else if (publicWorks) {
    logger::Info("Rapid fallback test: site {} reachable on public endpoint after local fallback", siteId);
  } else {
    logger::Warn("Rapid fallback test: site {} unreachable on public endpoint after local fallback, requesting relay",
                 siteId);
    if (send_) (void)sendRelay(siteId);
  }
}

}  // namespace norvan::peers::monitor
