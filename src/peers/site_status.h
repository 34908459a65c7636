// Where the peer manager and the path monitor report what they learn of each site and of the
// exit node: a site entering and leaving the table, its tunnel as the probes see it, its LAN
// and direct paths, and the exit node's reachability. The client implements it with the
// local API's status model; the peers module does not know who shows it. Each fact has one
// writer: the manager for a site's entry and LAN switch, the monitor for the rest.
//
// Threads: called from the manager's callers and the monitor's tasks; implementations
// synchronise themselves and must not call back into the manager or the monitor.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace norvan::peers {

class SiteStatusSink {
 public:
  virtual ~SiteStatusSink() = default;
  // A site entered the table: not connected yet, at its public endpoint.
  virtual void SiteAdded(int64_t siteId, const std::string& name, const std::string& endpoint) = 0;
  virtual void SiteRemoved(int64_t siteId) = 0;
  // The tunnel to the site as the probes see it, over the path it takes now.
  virtual void SiteConnection(int64_t siteId, bool connected, Duration rtt, const std::string& endpoint, bool relayed,
                              bool local) = 0;
  // The site's LAN endpoint taken (local) or left for its public one.
  virtual void SiteLocal(int64_t siteId, const std::string& endpoint, bool local) = 0;
  // The latest direct path test from the WireGuard port.
  virtual void SiteHolepunch(int64_t siteId, bool connected) = 0;
  // The exit node's reachability through the tunnel, and its end.
  virtual void ExitNodeReached(bool connected, Duration rtt, const std::string& serverIP) = 0;
  virtual void ExitNodeCleared() = 0;
};

}  // namespace norvan::peers
