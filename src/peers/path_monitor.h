// What the peer manager and the tunnel client need of the per-tunnel path monitor: the
// component that probes each site through the tunnel, tests its public and LAN endpoints
// from the WireGuard port, asks the server for relay, unrelay, local and unlocal switches,
// and reports each site's state to the local API. The monitor itself lives in its own
// module; the peer manager creates it through a MonitorFactory and works without one when
// none is given (every monitor step is then skipped).
//
// Threads: the monitor's operations may be called from any thread. It calls the local
// connection callbacks and the status change callback from its own tasks, never while
// holding its own lock, and never from inside one of its operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "peers/site_status.h"

namespace norvan::bind {
class SharedBind;
}
namespace norvan::device {
class MiddleDevice;
}
namespace norvan::websocket {
class Client;
}

namespace norvan::peers {

// A site's path as the monitor last measured it; all zero for a site it does not know.
struct ConnectionQuality {
  bool connected = false;
  bool relayed = false;
  Duration rtt{};  // 0 when unknown
};

class PathMonitor {
 public:
  // Switch the site's WireGuard endpoint to a LAN endpoint that answered.
  using LocalSwitchCallback = std::function<void(int64_t siteId, const std::string& endpoint)>;
  // Switch it back from the LAN endpoint to its public path.
  using LocalFallbackCallback = std::function<void(int64_t siteId)>;
  // Called after every probe status report of any site.
  using StatusChangeCallback = std::function<void(int64_t siteId)>;

  virtual ~PathMonitor() = default;

  virtual void Start() = 0;
  // Stops every task of the monitor; it is not started again.
  virtual void Close() = 0;

  // Starts watching a site: its probe address ("100.89.1.1:51821"), its public endpoint and
  // its LAN endpoints. A site already watched keeps its first settings.
  virtual Status AddPeer(int64_t siteId, const std::string& monitorAddress, const std::string& endpoint,
                         const std::vector<std::string>& localEndpoints) = 0;
  virtual void RemovePeer(int64_t siteId) = 0;
  virtual void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint) = 0;
  virtual void UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& localEndpoints) = 0;
  virtual void UpdatePeerEndpoint(int64_t siteId, const std::string& monitorAddress) = 0;

  virtual bool IsPeerRelayed(int64_t siteId) = 0;
  virtual void MarkPeerRelayed(int64_t siteId, bool relayed) = 0;
  // Asks the server to route the site through its relay (a repeating request).
  virtual Status RequestRelay(int64_t siteId) = 0;
  // Stops the repeating relay/unrelay (local/unlocal) request of a chain; an empty chain id
  // stops all of them.
  virtual void CancelRelaySend(const std::string& chainId) = 0;
  virtual void CancelLocalSend(const std::string& chainId) = 0;

  // Short bursts of tests for a decision needed at once: whether the public endpoint
  // answers, and which LAN endpoint answers first (empty: none).
  virtual bool RapidTestPeer(int64_t siteId, const std::string& endpoint) = 0;
  virtual std::string RapidTestLocalEndpoints(int64_t siteId, const std::vector<std::string>& candidates) = 0;

  virtual void SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback) = 0;
  virtual void SetStatusChangeCallback(StatusChangeCallback callback) = 0;
  virtual ConnectionQuality GetConnectionQuality(int64_t siteId) = 0;

  // No hole-punch tests at all: the relay is the only path.
  virtual void SetForceRelay(bool forceRelay) = 0;
  virtual void SetPublicDNS(const std::vector<std::string>& servers) = 0;

  // Probe and hole-punch intervals (the low power mode stretches them).
  virtual void SetPeerInterval(Duration min, Duration max) = 0;
  virtual void ResetPeerInterval() = 0;
  virtual void SetPeerHolepunchInterval(Duration min, Duration max) = 0;
  virtual void ResetPeerHolepunchInterval() = 0;

  // Watches the exit node through the tunnel (ICMP echo from the exit node tunnel address).
  virtual void SetExitNode(const std::string& serverIP, const std::string& tunnelIP) = 0;
  virtual void ClearExitNode() = 0;
};

// What a monitor is built from: the tunnel's pieces it sends and tests through.
struct MonitorParams {
  std::shared_ptr<websocket::Client> wsClient;
  std::shared_ptr<device::MiddleDevice> middleDev;
  std::string localIP;
  std::shared_ptr<bind::SharedBind> sharedBind;
  SiteStatusSink* siteStatus = nullptr;
  std::vector<std::string> publicDNS;
};

using MonitorFactory = std::function<std::shared_ptr<PathMonitor>(const MonitorParams&)>;

}  // namespace norvan::peers
