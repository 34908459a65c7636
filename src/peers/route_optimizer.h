// The route optimizer's rules: which of the sites claiming one address range should carry
// it, judged by the path monitor's measurements, and when the range may move from its
// current owner to a better one. A connected site beats a disconnected one, a direct one a
// relayed one, and between equals the lower round-trip time wins - but a range moves on
// round-trip time alone only for a gain of at least 20 % of the owner's time (5 ms at
// least) and not within 30 s of its last move, so that ownership does not flap.
//
// Plain functions of their arguments; the pass over the ranges that uses them is the peer
// manager's (it owns the tables and holds its lock for a whole pass).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "base/clock.h"
#include "peers/path_monitor.h"

namespace norvan::peers {

struct RouteOptimizerSettings {
  Duration interval = std::chrono::seconds(5);  // one pass at least this often
  Duration holdDown = std::chrono::seconds(30);
  Duration minMargin = std::chrono::milliseconds(5);
  double relativeMargin = 0.20;
  // Tests run passes themselves (PeerManager::optimizeRoutes) instead of the task.
  bool runInBackground = true;
};

// Whether `candidate` is strictly better than `best`.
bool isBetterConnection(const ConnectionQuality& candidate, const ConnectionQuality& best);

// The best of the claimants (the first seen wins among equals), or -1 for none.
int64_t selectBestOwner(const std::set<int64_t>& claimants,
                        const std::function<ConnectionQuality(int64_t siteId)>& qualityOf);

// Whether a range owned by `current` should move to `candidate`, given when its owner last
// changed by the optimizer (nullopt: never).
bool shouldSwitchOwner(const ConnectionQuality& current, const ConnectionQuality& candidate,
                       std::optional<MonoTime> lastOwnerChange, MonoTime now, const RouteOptimizerSettings& settings);

}  // namespace norvan::peers
