// The peer manager: every site the control server describes becomes one WireGuard peer of
// the tunnel's engine. The manager owns the table of sites, turns each into configuration
// text (wg_config.h), keeps the host routes and private DNS names of the sites' subnets and
// aliases, and switches a site's endpoint between its public address, a relay and a LAN
// endpoint when the server or the path monitor asks for it.
//
// Ownership of address ranges (range_ledger.h): every range a site offers (its remote
// subnets, then one single-address range per alias address) is a claim; the owner carries it
// in WireGuard; when the owner lets go, the promoted claimant is reconfigured. A site's peer
// carries its server address/32 and the ranges it owns.
//
// The route optimizer (route_optimizer.h) moves a shared range to the claimant with the
// best measured path: a task of the manager runs a pass every few seconds and at once after
// each probe report of the path monitor.
//
// Threads: called from the control message handlers, the path monitor's tasks (the local
// connection callbacks), the power mode code and one rapid-test task per added site, which
// Close waits for; the optimizer task runs its passes under the exclusive lock.
// Locks: mu_ (reader/writer) over the tables, the keepalive and the public DNS list. Site
// operations hold it exclusively for their whole run, engine, DNS, route and monitor calls
// included; the endpoint switches (RelayPeer, UnRelayPeer, LocalPeer, UnLocalPeer) hold it
// only to read and store the site and send their text after releasing it. Functions ending
// in Locked expect mu_ held exclusively.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "peers/path_monitor.h"
#include "peers/range_ledger.h"
#include "peers/route_optimizer.h"
#include "peers/wg_config.h"
#include "util/defaults.h"
#include "websocket/messages.h"
#include "wireguard/ipc.h"

namespace norvan::dns {
class DNSProxy;
}

namespace norvan::peers {

// The records of the peer messages are the control channel's (websocket/messages.h, with
// their JSON form); these are the names the peer code knows them by.
using Alias = websocket::Alias;
using SiteConfig = websocket::SiteConfig;
using PeerAdd = websocket::PeerAdd;
using RemovePeerData = websocket::RemovePeerData;
using PeerRemove = websocket::PeerRemove;
using UpdatePeerData = websocket::UpdatePeerData;
using RelayPeerData = websocket::RelayPeerData;
using UnRelayPeerData = websocket::UnRelayPeerData;
using LocalPeerAckData = websocket::LocalPeerAckData;

// The relay's WireGuard port when the server gives none.
using norvan::kDefaultRelayPort;

// What a manager is built from. The engine is required; everything else may be absent.
struct PeerManagerConfig {
  std::shared_ptr<wg::IpcDevice> device;
  // Holds the sites' private names; without a proxy no names are kept.
  std::shared_ptr<dns::DNSProxy> dnsProxy;
  // The tunnel interface. Empty: routes are only recorded in the network settings, not
  // installed in the system.
  std::string interfaceName;
  Secret32 privateKey;
  std::shared_ptr<norvan::device::MiddleDevice> middleDev;
  // The daemon's own tunnel address, without prefix.
  std::string localIP;
  std::shared_ptr<bind::SharedBind> sharedBind;
  std::shared_ptr<websocket::Client> wsClient;
  // Where each site's status goes; must outlive the manager when given.
  SiteStatusSink* siteStatus = nullptr;
  // DNS servers for the sites' endpoint names (empty: the system resolver).
  std::vector<std::string> publicDNS;
  // Every site through its relay from the start.
  bool forceRelay = false;
  // Builds the path monitor; without one the manager runs without a monitor.
  MonitorFactory newMonitor;
  // Endpoint name resolution; util::ResolveDomainUpstream when empty.
  EndpointResolver resolve;
  RouteOptimizerSettings routeOptimizer;
  // The optimizer's clock (hold-down times); SystemClock when null.
  const Clock* clock = nullptr;
};

class PeerManager {
 public:
  // Waits for the rapid-test tasks (see Close).
  ~PeerManager();
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Starts the path monitor, then the route optimizer.
  void Start();
  // Stops the route optimizer, takes the monitor out and closes it, then waits for the
  // rapid-test tasks. The manager keeps its tables; a second Close does nothing more. The
  // owner closes the manager before letting it go, so that the destructor never runs on
  // one of the monitor's tasks.
  void Close();

  // One pass of the route optimizer over every range claimed by two sites or more.
  void optimizeRoutes();
  // The ranges the site's WireGuard peer must carry: its server address/32 first, then the
  // ranges it owns; empty for an unknown site.
  std::vector<std::string> getWireGuardAllowedIPs(int64_t siteId) const;
  // The site that carries a range now, or nullopt.
  std::optional<int64_t> GetOwner(const std::string& cidr) const;

  // A copy of the site, nullopt when unknown.
  std::optional<SiteConfig> GetPeer(int64_t siteId) const;
  // Copies of all sites, ordered by site id.
  std::vector<SiteConfig> GetAllPeers() const;
  // The path monitor, or null (none configured, or after Close).
  std::shared_ptr<PathMonitor> GetPeerMonitor() const;

  // Forwarded to the monitor when there is one.
  void SetExitNode(const std::string& serverIP, const std::string& tunnelIP);
  void ClearExitNode();
  void SetPublicDNS(std::vector<std::string> servers);

  // Registers the site's alias names and, for a site with a public key, configures its
  // peer, routes and monitoring and stores it (replacing an entry of the same id). A site
  // without a key is not stored: its names stay so that a query can ask for it.
  Status AddPeer(const SiteConfig& site);
  // Applies a changed site (already merged with the stored one). Error: "peer with site ID
  // %d not found", or the engine's; a refused update leaves the site, its names, claims and
  // peer as they were.
  Status UpdatePeer(const SiteConfig& site);
  // Removes the peer, its routes, names and claims; promoted sites are reconfigured.
  Status RemovePeer(int64_t siteId);

  // A range that is not a valid CIDR (a subnet, or an alias address with its prefix) is
  // refused with "invalid configuration for site %d: invalid allowed_ip %q" before anything
  // changes.
  Status AddRemoteSubnet(int64_t siteId, const std::string& cidr);
  Status RemoveRemoteSubnet(int64_t siteId, const std::string& cidr);
  Status AddAlias(int64_t siteId, const std::string& name, const std::string& address);
  Status RemoveAlias(int64_t siteId, const std::string& name);

  // Endpoint switches. Relay and unrelay requests are ignored while a LAN endpoint is in
  // use. A relay port of 0 means kDefaultRelayPort. An endpoint that is not an address and
  // port is refused before the site changes.
  void RelayPeer(int64_t siteId, const std::string& relayAddress, uint16_t relayPort);
  Status UnRelayPeer(int64_t siteId, const std::string& endpoint);
  // The monitor's callbacks when a LAN endpoint starts or stops working.
  void LocalPeer(int64_t siteId, const std::string& endpoint);
  void UnLocalPeer(int64_t siteId);

  // Stores the keepalive for later configurations and sends it to every peer; the sites
  // whose update failed, with their errors (empty when all succeeded).
  std::map<int64_t, Error> UpdateAllPeersPersistentKeepalive(int seconds);
  // The keepalive peers are configured with now (seconds, 0 = off).
  int PersistentKeepalive() const;

  // The site's path right after it was added: a working LAN endpoint wins, else a working
  // public endpoint stays, else the relay is requested. Nothing without a monitor.
  void performRapidInitialTest(int64_t siteId, const std::string& endpoint,
                               const std::vector<std::string>& localEndpoints);

 private:
  friend std::shared_ptr<PeerManager> NewPeerManager(PeerManagerConfig config);

  // A range whose ownership passed to another site.
  struct promotion {
    int64_t newOwner = 0;
    std::string cidr;
  };
  explicit PeerManager(PeerManagerConfig config);

  // The ranges the site owns, in the order of its claim list.
  std::vector<std::string> getOwnedAllowedIPsLocked(int64_t siteId) const;
  Status addAllowedIpLocked(int64_t siteId, const std::string& cidr);
  Status removeAllowedIpLocked(int64_t siteId, const std::string& cidr);

  // Releases each range; the promotions in order.
  std::vector<promotion> releaseAllLocked(int64_t siteId, const std::vector<std::string>& cidrs);
  static void logPromotions(const std::vector<promotion>& promotions);
  // Configures each promoted site still in the table once, with the ranges it owns now.
  void reconfigurePromotedLocked(const std::vector<promotion>& promotions);
  // Configures the site's peer with the given ranges (server address first).
  Status configureLocked(const SiteConfig& site, const std::vector<std::string>& owned, bool relay);
  bool isRelayedLocked(int64_t siteId) const;
  // Whether a site other than `siteId` lists the subnet among its remote subnets.
  bool subnetListedElsewhereLocked(int64_t siteId, const std::string& cidr) const;
  void addDNSAliases(int64_t siteId, const std::vector<Alias>& aliases);
  void removeDNSAliases(const std::vector<Alias>& aliases);

  // Drops what an earlier entry of a re-added site held that the new entry does not: its
  // old WireGuard peer (other key), claims, routes, names and server route record.
  void dropReplacedLocked(const SiteConfig& previous, const SiteConfig& site);
  // Removes a peer whose configuration the engine refused half-way, unless a stored site
  // uses the key.
  void discardHalfConfiguredLocked(const std::string& publicKey);
  // After a refused configuration under a new key: discards that peer and configures the
  // stored entry's peer again.
  void restoreReplacedLocked(const SiteConfig& old, const std::string& refusedKey);
  // Removes the routes of those subnets that no other site lists.
  void removeRoutesLocked(int64_t siteId, const std::vector<std::string>& subnets);

  // The text of an endpoint switch, built from the peer's hexadecimal key; a key or endpoint
  // that does not parse refuses the switch, naming the site.
  static Result<std::string> endpointSwitchText(
      int64_t siteId, std::string_view publicKey,
      const std::function<Result<std::string>(const std::string& keyHex)>& build);
  Result<std::string> resolveEndpoint(const std::string& endpoint, const std::vector<std::string>& dnsServers) const;
  // Runs performRapidInitialTest on a counted task of its own.
  void startRapidInitialTest(const SiteConfig& site);

  // The route optimizer.
  void startRouteOptimizer();
  void stopRouteOptimizer();
  void runRouteOptimizer(const std::stop_token& stop);
  Status transferOwnershipLocked(const std::string& cidr, int64_t from, int64_t to);
  std::vector<std::string> getWireGuardAllowedIPsLocked(int64_t siteId) const;

  // Fixed after construction; read without the lock.
  const std::shared_ptr<wg::IpcDevice> device_;
  const std::shared_ptr<dns::DNSProxy> dnsProxy_;
  const std::string interfaceName_;
  const Secret32 privateKey_;
  const std::string localIP_;
  const bool forceRelay_;
  SiteStatusSink* const siteStatus_;
  const EndpointResolver resolve_;
  const RouteOptimizerSettings optimizerSettings_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;
  std::map<int64_t, SiteConfig> peers_;
  std::shared_ptr<PathMonitor> peerMonitor_;
  RangeLedger ranges_;
  std::vector<std::string> publicDNS_;
  int PersistentKeepalive_ = 0;
  bool closed_ = false;

  TaskGroup rapidTests_;

  // The optimizer task and its wake-up: a probe report sets the trigger (one pending
  // signal absorbs any number) and notifies; the signal is shared with the monitor's
  // callback, which may outlive the manager.
  struct OptimizerTrigger {
    std::atomic<bool> pending{false};
    Signal signal;
  };
  const std::shared_ptr<OptimizerTrigger> optimizerTrigger_ = std::make_shared<OptimizerTrigger>();
  std::jthread routeOptimizer_;
};

// Builds the manager and, when the config has a factory, its path monitor, whose local
// connection callbacks become the manager's LocalPeer and UnLocalPeer.
std::shared_ptr<PeerManager> NewPeerManager(PeerManagerConfig config);

// "10.0.0.1" -> "10.0.0.1/32"; texts with a prefix, IPv6 and unparsable texts unchanged.
std::string normalizeServerRouteDestination(std::string_view serverIP);
// Where the monitor probes a site: its server address (without prefix) and ServerPort + 1.
std::string monitorAddress(const SiteConfig& site);
// The single-address range of an alias address: /32 for IPv4, /128 for an IPv6 literal.
std::string aliasRange(std::string_view address);
// The site's claim list: its remote subnets, then one range per alias address.
std::vector<std::string> claimList(const SiteConfig& site);

}  // namespace norvan::peers
