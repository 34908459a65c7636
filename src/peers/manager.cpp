/*
 * Keeps the table of sites and carries a change to it through to the WireGuard device, the range
 * claims, the routes, the DNS names and the path monitor. Sites may claim the same range; the
 * device is given it for the owning site, and when the owner lets go the range passes to another
 * claimant, whose peer is then rewritten. Site operations hold mu_ from start to end, and helpers
 * ending in Locked expect it held. Endpoint switches change the table under mu_ but call the
 * device after releasing it. Monitor callbacks and the rapid test of a new site enter through
 * those switches, so neither may be waited for with mu_ held.
 */
#include "peers/manager.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/netip.h"
#include "base/strings.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"
#include "network/route.h"
#include "network/settings.h"
#include "util/resolve.h"
#include "util/util.h"

namespace norvan::peers {
namespace {

// The reference points into site and must not outlive it. An unset list reads as a shared empty
// one, so callers can loop without testing for it.
const std::vector<std::string>& subnetsOf(const SiteConfig& site) {
  static const std::vector<std::string> kNone;
  return site.RemoteSubnets ? *site.RemoteSubnets : kNone;
}

const std::vector<Alias>& aliasesOf(const SiteConfig& site) {
  static const std::vector<Alias> kNone;
  return site.Aliases ? *site.Aliases : kNone;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The entries of `list` missing from `other`, each once, in list order.
std::vector<std::string> missingFrom(const std::vector<std::string>& list, const std::vector<std::string>& other) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    // The second test drops repeats: list {A, B, A} against other {B} gives {A}, so a range named
    // twice is released or claimed once.
    if (!contains(other, item) && !contains(out, item)) out.push_back(item);
  }
  return out;
}

// The site's server address as a single-address range: the text before the first "/"
// with "/32".
std::string serverAddressRange(const std::string& serverIP) {
  // Without a "/" find returns npos and substr keeps the whole text, so both "a.b.c.d" and
  // "a.b.c.d/24" become "a.b.c.d/32".
  return serverIP.substr(0, serverIP.find('/')) + "/32";
}

// The API and the DNS records know sites by a plain int.
int narrowSiteId(int64_t siteId) { return static_cast<int>(siteId); }

// A value from the server that cannot go into a configuration text.
Error refused(int64_t siteId, const Error& why) {
  return Error(fmt::format("invalid configuration for site {}: {}", siteId, why));
}

}  // namespace

// ---- free helpers ----

std::string normalizeServerRouteDestination(std::string_view serverIP) {
  // Text that already has a prefix passes unchanged, and so does an IPv6 address or text that does
  // not parse; a bare IPv4 address gets "/32". Adding and removing the server route both go
  // through here, which makes the two name the same destination.
  if (serverIP.find('/') != std::string_view::npos) return std::string(serverIP);
  auto ip = IPAddr::Parse(serverIP);
  if (ip && (ip->Is4() || ip->Is4In6())) return std::string(serverIP) + "/32";
  return std::string(serverIP);
}

// The monitor's address for a site is its server address without the prefix, at the port one above
// ServerPort: 5000 gives 5001.
std::string monitorAddress(const SiteConfig& site) {
  std::string address = site.ServerIP.substr(0, site.ServerIP.find('/'));
  auto port = static_cast<uint16_t>(site.ServerPort + 1);
  // A colon in the address means IPv6, which needs brackets to keep its last group apart from the
  // port.
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

std::string aliasRange(std::string_view address) {
  // An IPv6 address with "/32" would claim a whole /32 network for one name.
  auto ip = IPAddr::Parse(address);
  // Text that does not parse takes the "/32" path below: nothing is rejected here, and AddAlias
  // runs CheckAllowedIP on the result before it stores anything.
  if (ip && !ip->Is4()) return std::string(address) + "/128";
  return std::string(address) + "/32";
}

// Builds the site's full claims, subnets first and then one range per alias. AddPeer and
// UpdatePeer overwrite AllowedIps with it, so whatever the caller put there is dropped. Repeats
// stay in: two aliases at one address give the same range twice, which missingFrom later reduces
// to one.
std::vector<std::string> claimList(const SiteConfig& site) {
  std::vector<std::string> claims = subnetsOf(site);
  for (const auto& alias : aliasesOf(site)) claims.push_back(aliasRange(alias.Address));
  return claims;
}

// ---- construction and life ----

PeerManager::PeerManager(PeerManagerConfig config)
    : device_(std::move(config.device)),
      dnsProxy_(std::move(config.dnsProxy)),
      interfaceName_(std::move(config.interfaceName)),
      privateKey_(config.privateKey),
      localIP_(std::move(config.localIP)),
      forceRelay_(config.forceRelay),
      siteStatus_(config.siteStatus),
      resolve_(std::move(config.resolve)),
      optimizerSettings_(config.routeOptimizer),
      clock_(config.clock ? *config.clock : SystemClock()),
      publicDNS_(std::move(config.publicDNS)) {}

// Without a factory, or when the factory returns null, the manager works without a monitor, which
// is why the uses of peerMonitor_ test it first.
std::shared_ptr<PeerManager> NewPeerManager(PeerManagerConfig config) {
  // The factory and its parameters are taken before config is moved into the constructor below,
  // which would leave its members emptied.
  MonitorFactory newMonitor = std::move(config.newMonitor);
  MonitorParams params{config.wsClient, config.middleDev, config.localIP,
                       config.sharedBind, config.siteStatus, config.publicDNS};
  std::shared_ptr<PeerManager> pm(new PeerManager(std::move(config)));
  if (!newMonitor) return pm;
  auto monitor = newMonitor(params);
  if (!monitor) return pm;
  // The monitor may call back while the manager is going away; the callbacks then do
  // nothing.
  std::weak_ptr<PeerManager> weak = pm;
  // Capturing a shared_ptr here would close a cycle, since the manager owns the monitor and the
  // monitor keeps the callbacks, and neither would be destroyed.
  monitor->SetLocalConnectionCallbacks(
      [weak](int64_t siteId, const std::string& endpoint) {
        if (auto m = weak.lock()) m->LocalPeer(siteId, endpoint);
      },
      [weak](int64_t siteId) {
        if (auto m = weak.lock()) m->UnLocalPeer(siteId);
      });
  // The flag and the callbacks are in place before peerMonitor_ makes the monitor reachable, so
  // Start cannot run it half set up.
  if (pm->forceRelay_) monitor->SetForceRelay(true);
  pm->peerMonitor_ = std::move(monitor);
  return pm;
}

// After an explicit Close this runs it a second time; the first run left peerMonitor_ null, so the
// monitor itself is closed once.
PeerManager::~PeerManager() { Close(); }

void PeerManager::Start() {
  if (auto monitor = GetPeerMonitor()) monitor->Start();
  startRouteOptimizer();
}

// Shuts down in an order that cannot deadlock. The monitor is detached and new rapid tests are
// barred under mu_, but closing the monitor and waiting for the tests come after the unlock,
// because callbacks and running tests take mu_ themselves. The wait must finish before the manager
// is destroyed, since the test tasks hold a plain this pointer.
void PeerManager::Close() {
  stopRouteOptimizer();
  std::shared_ptr<PathMonitor> monitor;
  {
    std::unique_lock lock(mu_);
    monitor = std::exchange(peerMonitor_, nullptr);
    closed_ = true;
    rapidTests_.Close();
  }
  if (monitor) monitor->Close();
  rapidTests_.Wait();
}

// ---- reads and forwarders ----

std::optional<SiteConfig> PeerManager::GetPeer(int64_t siteId) const {
  // The result is a copy: it stays valid when the site is changed or removed, but does not follow
  // later changes.
  std::shared_lock lock(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<SiteConfig> PeerManager::GetAllPeers() const {
  std::shared_lock lock(mu_);
  std::vector<SiteConfig> out;
  out.reserve(peers_.size());
  for (const auto& [id, site] : peers_) out.push_back(site);
  return out;
}

// Hands out shared ownership, so a caller can use the monitor without holding mu_ and it stays
// alive even if Close detaches it meanwhile. Null after Close.
std::shared_ptr<PathMonitor> PeerManager::GetPeerMonitor() const {
  std::shared_lock lock(mu_);
  return peerMonitor_;
}

void PeerManager::SetExitNode(const std::string& serverIP, const std::string& tunnelIP) {
  if (auto monitor = GetPeerMonitor()) monitor->SetExitNode(serverIP, tunnelIP);
}

void PeerManager::ClearExitNode() {
  if (auto monitor = GetPeerMonitor()) monitor->ClearExitNode();
}

void PeerManager::SetPublicDNS(std::vector<std::string> servers) {
  std::shared_ptr<PathMonitor> monitor;
  {
    std::unique_lock lock(mu_);
    // Peers already on the device are not rewritten here. The new servers take effect with the
    // next configureLocked and the next fallback in UnLocalPeer.
    publicDNS_ = servers;
    monitor = peerMonitor_;
  }
  if (monitor) monitor->SetPublicDNS(servers);
}

// ---- ownership ----

std::vector<std::string> PeerManager::getOwnedAllowedIPsLocked(int64_t siteId) const {
  // Filters the list stored in the table by present ownership. AddPeer and UpdatePeer have not
  // stored their new list yet when they configure the device, so they call OwnedFrom with that
  // list instead.
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return {};
  return ranges_.OwnedFrom(siteId, it->second.AllowedIps);
}

// Gives up the site's claims in the ownership table and collects the ranges that passed to another
// site. The device is not touched: the caller has to follow up with reconfigurePromotedLocked, or
// undo the release with Restore.
std::vector<PeerManager::promotion> PeerManager::releaseAllLocked(int64_t siteId,
                                                                  const std::vector<std::string>& cidrs) {
  std::vector<promotion> promotions;
  for (const auto& cidr : cidrs) {
    if (auto newOwner = ranges_.Release(siteId, cidr)) promotions.push_back({*newOwner, cidr});
  }
  return promotions;
}

void PeerManager::logPromotions(const std::vector<promotion>& promotions) {
  for (const auto& p : promotions) logger::Info("Promoted peer {} to owner of IP {}", p.newOwner, p.cidr);
}

// Rewrites the peers that gained ranges, with their full owned list. A failure is logged and the
// loop goes on, so one bad peer does not stop the others or fail the operation that caused the
// promotion.
void PeerManager::reconfigurePromotedLocked(const std::vector<promotion>& promotions) {
  std::set<int64_t> done;
  for (const auto& p : promotions) {
    // One rewrite covers whatever a site gained: promotions (7, A), (7, B) and (9, C) lead to two
    // configurations, not three.
    if (!done.insert(p.newOwner).second) continue;
    auto it = peers_.find(p.newOwner);
    if (it == peers_.end()) continue;
    if (auto st = configureLocked(it->second, getOwnedAllowedIPsLocked(p.newOwner), isRelayedLocked(p.newOwner));
        !st) {
      logger::Error("Failed to update promoted peer {}: {}", p.newOwner, st.error());
    }
  }
}

Status PeerManager::addAllowedIpLocked(int64_t siteId, const std::string& cidr) {
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", siteId);
  SiteConfig& site = it->second;
  // The range may already be there through another entry, such as a /32 subnet equal to an alias
  // range; there is then nothing to claim or send.
  if (contains(site.AllowedIps, cidr)) return {};
  ranges_.Claim(siteId, cidr);
  site.AllowedIps.push_back(cidr);
  // While another site owns the range, the claim and the list entry stay but the device is not
  // told, because assigning the range here would take it from the owner's peer. A later Release
  // can promote this site.
  if (ranges_.Owner(cidr) != siteId) return {};
  return AddAllowedIP(*device_, site.PublicKey, cidr);
}

Status PeerManager::removeAllowedIpLocked(int64_t siteId, const std::string& cidr) {
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", siteId);
  SiteConfig& site = it->second;
  if (!contains(site.AllowedIps, cidr)) return {};
  // The list and the claim are both updated before getOwnedAllowedIPsLocked reads them below;
  // otherwise the removed range would be among those that remain.
  std::erase(site.AllowedIps, cidr);
  auto newOwner = ranges_.Release(siteId, cidr);

  std::vector<std::string> remaining = getOwnedAllowedIPsLocked(siteId);
  // The device call replaces the peer's whole list with what remains. claimList does not include
  // the server's own address, so it is put back here; without it the replacement would cut the
  // peer off from its server address.
  std::string server = serverAddressRange(site.ServerIP);
  if (!contains(remaining, server)) remaining.insert(remaining.begin(), server);
  Status removed = RemoveAllowedIP(*device_, site.PublicKey, remaining);

  // The promoted site takes the range even when the replace failed: assigning a range to
  // one peer takes it from the other, so the engine ends up right either way.
  if (newOwner) {
    if (auto next = peers_.find(*newOwner); next != peers_.end()) {
      if (auto st = AddAllowedIP(*device_, next->second.PublicKey, cidr); st) {
        logger::Info("Promoted peer {} to owner of IP {}", *newOwner, cidr);
      } else {
        logger::Error("Failed to promote peer {} for IP {}: {}", *newOwner, cidr, st.error());
      }
    }
  }
  return removed;
}

// ---- helpers of the site operations ----

Status PeerManager::configureLocked(const SiteConfig& site, const std::vector<std::string>& owned, bool relay) {
  // Works on a copy, because the device gets the owned ranges alone while the stored site must
  // keep its full list of claims for later promotions.
  SiteConfig wg = site;
  wg.AllowedIps = owned;
  return ConfigurePeer(*device_, relay, PersistentKeepalive_, publicDNS_, wg, privateKey_, resolve_);
}

bool PeerManager::isRelayedLocked(int64_t siteId) const {
  return peerMonitor_ && peerMonitor_->IsPeerRelayed(siteId);
}

// Compares texts, so another site counts when it lists the identical string, not when it has a
// wider range that covers this one. The site's own entry is skipped, which makes the answer the
// same before and after that entry is updated.
bool PeerManager::subnetListedElsewhereLocked(int64_t siteId, const std::string& cidr) const {
  for (const auto& [id, site] : peers_) {
    if (id != siteId && contains(subnetsOf(site), cidr)) return true;
  }
  return false;
}

// Two sites may list one subnet, and both use the same interface route, so the route stays until
// the last of them drops it. For subnets {A, B, A} with B also listed by another site, A alone is
// removed, once.
void PeerManager::removeRoutesLocked(int64_t siteId, const std::vector<std::string>& subnets) {
  std::vector<std::string> unused;
  for (const auto& subnet : subnets) {
    if (!contains(unused, subnet) && !subnetListedElsewhereLocked(siteId, subnet)) unused.push_back(subnet);
  }
  if (!unused.empty()) network::RemoveRoutes(unused, interfaceName_);
}

void PeerManager::addDNSAliases(int64_t siteId, const std::vector<Alias>& aliases) {
  if (!dnsProxy_) return;
  for (const auto& alias : aliases) {
    auto ip = IPAddr::Parse(alias.Address);
    // An address that does not parse gets no record, and a failed add is just logged: a bad name
    // must not stop the site from connecting.
    if (!ip) continue;
    if (auto st = dnsProxy_->AddDNSRecord(alias.Name, *ip, narrowSiteId(siteId)); !st) {
      logger::Debug("Failed to add DNS record for alias {}: {}", alias.Name, st.error());
    }
  }
}

void PeerManager::removeDNSAliases(const std::vector<Alias>& aliases) {
  if (!dnsProxy_) return;
  for (const auto& alias : aliases) {
    if (auto ip = IPAddr::Parse(alias.Address)) dnsProxy_->RemoveDNSRecord(alias.Name, *ip);
  }
}

// Clears what an existing site had and its replacement lacks. AddPeer calls it once the device has
// accepted the new configuration, so a refusal leaves these things in place. With subnets {A, B}
// replaced by {B, C}, A loses its claim and, unless another site lists it, its route; B is left
// alone.
void PeerManager::dropReplacedLocked(const SiteConfig& previous, const SiteConfig& site) {
  // The device tells peers apart by public key. With the same key the new configuration updated
  // the peer in place; with a different one the old peer would linger beside the new.
  if (previous.PublicKey != site.PublicKey) {
    if (auto st = peers::RemovePeer(*device_, previous.PublicKey); !st) {
      logger::Error("Failed to remove old peer: {}", st.error());
    }
  }
  auto promotions = releaseAllLocked(site.SiteID, missingFrom(previous.AllowedIps, site.AllowedIps));
  logPromotions(promotions);
  reconfigurePromotedLocked(promotions);
  removeRoutesLocked(site.SiteID, missingFrom(subnetsOf(previous), subnetsOf(site)));
  std::vector<Alias> staleNames;
  for (const auto& alias : aliasesOf(previous)) {
    const auto& now = aliasesOf(site);
    // Name and address must both match for an alias to be kept. AddPeer has already registered the
    // new aliases, so removing a kept one here would delete a record that is still wanted.
    bool kept = std::any_of(now.begin(), now.end(),
                            [&](const Alias& a) { return a.Name == alias.Name && a.Address == alias.Address; });
    if (!kept) staleNames.push_back(alias);
  }
  removeDNSAliases(staleNames);
  if (!interfaceName_.empty() && previous.ServerIP != site.ServerIP) {
    auto dest = normalizeServerRouteDestination(previous.ServerIP);
    if (auto st = network::RemoveRouteForNetworkConfigWithGateway(dest, localIP_); !st) {
      logger::Error("Failed to remove route for server IP: {}", st.error());
    }
  }
}

void PeerManager::discardHalfConfiguredLocked(const std::string& publicKey) {
  // The engine applies a text line by line, so a refused text may have created the peer.
  for (const auto& [id, stored] : peers_) {
    // A stored site may be using this very key, and removing the peer would then cut off a site
    // that works.
    if (stored.PublicKey == publicKey) return;
  }
  if (auto st = peers::RemovePeer(*device_, publicKey); !st) {
    logger::Debug("Failed to discard refused peer: {}", st.error());
  }
}

void PeerManager::restoreReplacedLocked(const SiteConfig& old, const std::string& refusedKey) {
  // The refused text may have moved the old peer's ranges to the new key's peer before it
  // failed: drop that peer and give the old one its ranges back.
  discardHalfConfiguredLocked(refusedKey);
  // Reads ownership from ranges_, so the caller must have called Restore first; otherwise the old
  // peer would get its ranges as the refused attempt left them.
  if (auto st = configureLocked(old, ranges_.OwnedFrom(old.SiteID, old.AllowedIps), isRelayedLocked(old.SiteID)); !st) {
    logger::Error("Failed to restore peer {}: {}", old.SiteID, st.error());
  }
}

// ---- site operations ----

Status PeerManager::AddPeer(const SiteConfig& input) {
  // Held to the end, so other callers see the claims, the device and the table change as one step.
  std::unique_lock lock(mu_);
  const int64_t id = input.SiteID;
  // Names go into DNS even for a site without a key, so that a query for one can ask the
  // server to connect the site.
  addDNSAliases(id, aliasesOf(input));
  if (input.PublicKey.empty()) {
    logger::Debug("Skip adding site {} because no pub key", id);
    // Success, but nothing is stored: a site not yet in the table stays unknown to UpdatePeer and
    // the other operations until it is added with a key.
    return {};
  }

  SiteConfig site = input;
  site.AllowedIps = claimList(site);
  std::optional<SiteConfig> previous;
  if (auto it = peers_.find(id); it != peers_.end()) previous = it->second;

  // Must come before the first Claim. It covers this site's ranges alone, which are the ones the
  // claims below can change.
  auto saved = ranges_.Save(site.AllowedIps);
  for (const auto& cidr : site.AllowedIps) ranges_.Claim(id, cidr);
  // A new site is unknown to the monitor, so forceRelay_ has to be tested separately to put it on
  // the relay from the start. A site being replaced stays on the relay if it was there.
  bool relay = forceRelay_ || isRelayedLocked(id);
  if (auto st = configureLocked(site, ranges_.OwnedFrom(id, site.AllowedIps), relay); !st) {
    // A site the engine refused must not keep ranges from other claimants.
    ranges_.Restore(saved);
    // With a changed key the old peer may have lost ranges to the new one and is written again.
    // With no earlier entry there is nothing to go back to, so the half-made peer is dropped.
    if (previous && previous->PublicKey != site.PublicKey) {
      restoreReplacedLocked(*previous, site.PublicKey);
    } else if (!previous) {
      discardHalfConfiguredLocked(site.PublicKey);
    }
    return st;
  }
  if (previous) dropReplacedLocked(*previous, site);

  if (!interfaceName_.empty()) {
    auto dest = normalizeServerRouteDestination(site.ServerIP);
    // This changes the settings record and not the system's routes, so a failure is logged and the
    // site is still added.
    if (auto st = network::AddRouteForNetworkConfigWithGateway(dest, localIP_); !st) {
      logger::Error("Failed to add route for server IP: {}", st.error());
    }
  }
  network::AddRoutesWithSource(subnetsOf(site), interfaceName_, localIP_);

  if (peerMonitor_) {
    std::string address = monitorAddress(site);
    // A site that cannot be monitored still carries traffic, so this does not fail the call.
    if (auto st = peerMonitor_->AddPeer(id, address, site.Endpoint, site.LocalEndpoints); !st) {
      logger::Warn("Failed to setup monitoring for site {}: {}", id, st.error());
    } else {
      logger::Info("Started monitoring for site {} at {}", id, address);
    }
  }

  // Stored after the device accepted the configuration, so the refusal path above leaves the
  // earlier entry as it was.
  peers_[id] = site;
  if (siteStatus_) siteStatus_->SiteAdded(id, site.Name, site.Endpoint);
  // The test task needs mu_ before it does anything, so it waits until this call returns and then
  // finds the site in the table.
  startRapidInitialTest(site);
  return {};
}

Status PeerManager::UpdatePeer(const SiteConfig& input) {
  std::unique_lock lock(mu_);
  const int64_t id = input.SiteID;
  auto it = peers_.find(id);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", id);
  // A copy, because the rollback and the comparisons below need the old values and the entry is
  // overwritten at the end.
  const SiteConfig old = it->second;
  SiteConfig site = input;
  // The input replaces the whole entry. If this were not carried over, RelayPeer and UnRelayPeer
  // would stop seeing the active local connection and would move the peer off it.
  site.ActiveLocalEndpoint = old.ActiveLocalEndpoint;
  // The relay's port holds while the update names the same relay.
  site.ActiveRelayPort = site.RelayEndpoint == old.RelayEndpoint ? old.ActiveRelayPort : 0;

  // Removal has to come first: a name in both versions is deleted and then added again, while the
  // other order would end with it deleted.
  removeDNSAliases(aliasesOf(old));
  addDNSAliases(id, aliasesOf(site));
  if (site.PublicKey.empty()) {
    logger::Debug("Skip updating site {} because no pub key", id);
    return {};
  }
  // The old key's peer goes before the new one is configured. If the new one is refused,
  // restoreReplacedLocked below writes the old peer again.
  if (site.PublicKey != old.PublicKey) {
    if (auto st = peers::RemovePeer(*device_, old.PublicKey); !st) {
      logger::Error("Failed to remove old peer: {}", st.error());
    }
  }

  site.AllowedIps = claimList(site);
  // Works on the difference to the stored claims. Old {A, B} and new {B, C} give released {A} and
  // claimed {C}; B keeps its owner throughout.
  std::vector<std::string> released = missingFrom(old.AllowedIps, site.AllowedIps);
  std::vector<std::string> claimed = missingFrom(site.AllowedIps, old.AllowedIps);
  std::vector<std::string> touched = released;
  touched.insert(touched.end(), claimed.begin(), claimed.end());
  // Saves both sets before the first change, so a single Restore undoes the releases and the
  // claims together.
  auto saved = ranges_.Save(touched);
  auto promotions = releaseAllLocked(id, released);
  for (const auto& cidr : claimed) ranges_.Claim(id, cidr);
  if (auto st = configureLocked(site, ranges_.OwnedFrom(id, site.AllowedIps), isRelayedLocked(id)); !st) {
    // The table keeps the old entry, so names, claims and the engine's peer go back to it.
    ranges_.Restore(saved);
    removeDNSAliases(aliasesOf(site));
    addDNSAliases(id, aliasesOf(old));
    if (site.PublicKey != old.PublicKey) restoreReplacedLocked(old, site.PublicKey);
    return st;
  }
  // Promoted peers are written after this site's own configuration was accepted. Doing it earlier
  // would hand them ranges that a Restore then takes back in the table but not on the device.
  logPromotions(promotions);
  reconfigurePromotedLocked(promotions);

  removeRoutesLocked(id, missingFrom(subnetsOf(old), subnetsOf(site)));
  if (auto added = missingFrom(subnetsOf(site), subnetsOf(old)); !added.empty()) {
    network::AddRoutesWithSource(added, interfaceName_, localIP_);
  }

  if (peerMonitor_) {
    peerMonitor_->UpdateHolepunchEndpoint(id, site.Endpoint);
    peerMonitor_->UpdateLocalEndpoints(id, site.LocalEndpoints);
    peerMonitor_->UpdatePeerEndpoint(id, monitorAddress(site));
  }
  // The iterator is still valid, as nothing above inserts into or erases from peers_.
  it->second = std::move(site);
  return {};
}

Status PeerManager::RemovePeer(int64_t siteId) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", siteId);
  const SiteConfig site = it->second;
  // The qualifier picks the free function that talks to the device; the bare name would find this
  // method. A failure returns before anything else has changed, so the site stays complete in the
  // table and the call can be repeated.
  if (auto st = peers::RemovePeer(*device_, site.PublicKey); !st) return st;

  if (!interfaceName_.empty()) {
    auto dest = normalizeServerRouteDestination(site.ServerIP);
    if (auto st = network::RemoveRouteForNetworkConfigWithGateway(dest, localIP_); !st) {
      logger::Error("Failed to remove route for server IP: {}", st.error());
    }
  }
  removeRoutesLocked(siteId, subnetsOf(site));
  removeDNSAliases(aliasesOf(site));

  // By now the device has dropped the peer, and the next claimants can take over its ranges.
  auto promotions = releaseAllLocked(siteId, site.AllowedIps);
  logPromotions(promotions);
  reconfigurePromotedLocked(promotions);

  if (peerMonitor_) {
    peerMonitor_->RemovePeer(siteId);
    logger::Info("Stopped monitoring for site {}", siteId);
  }
  if (siteStatus_) siteStatus_->SiteRemoved(siteId);
  peers_.erase(siteId);
  return {};
}

Status PeerManager::AddRemoteSubnet(int64_t siteId, const std::string& cidr) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", siteId);
  auto& subnets = it->second.RemoteSubnets;
  if (!subnets) subnets.emplace();
  if (contains(*subnets, cidr)) return {};
  // A range the engine cannot take would stay in the site's list and break every later
  // replacement of its allowed IPs.
  if (auto st = CheckAllowedIP(cidr); !st) return Fail(refused(siteId, st.error()));
  subnets->push_back(cidr);
  // When an alias already brought in the same range, this returns success without a device call,
  // and the route below is still added: routes follow the subnet list, and alias ranges get none.
  if (auto st = addAllowedIpLocked(siteId, cidr); !st) return st;
  network::AddRoutesWithSource({cidr}, interfaceName_, localIP_);
  return {};
}

Status PeerManager::RemoveRemoteSubnet(int64_t siteId, const std::string& cidr) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", siteId);
  auto& subnets = it->second.RemoteSubnets;
  if (!subnets || !contains(*subnets, cidr)) return {};
  std::erase(*subnets, cidr);
  if (auto st = removeAllowedIpLocked(siteId, cidr); !st) return st;
  removeRoutesLocked(siteId, {cidr});
  return {};
}

Status PeerManager::AddAlias(int64_t siteId, const std::string& name, const std::string& address) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", siteId);
  std::string range = aliasRange(address);
  // Checked before the alias is stored or named in DNS, so a refused address leaves no trace.
  if (auto st = CheckAllowedIP(range); !st) return Fail(refused(siteId, st.error()));
  auto& aliases = it->second.Aliases;
  if (!aliases) aliases.emplace();
  aliases->push_back({name, address});
  addDNSAliases(siteId, {{name, address}});
  return addAllowedIpLocked(siteId, range);
}

Status PeerManager::RemoveAlias(int64_t siteId, const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Failf("peer with site ID {} not found", siteId);
  auto& aliases = it->second.Aliases;
  if (!aliases) return {};
  std::vector<std::string> removedAddresses;
  // Collects the addresses while erasing, because they are gone from the list afterwards. Each
  // address is kept once, so a repeated entry is not released twice.
  std::erase_if(*aliases, [&](const Alias& a) {
    if (a.Name != name) return false;
    if (!contains(removedAddresses, a.Address)) removedAddresses.push_back(a.Address);
    return true;
  });
  // Every address the name had goes, not only the last one: a name listed twice with two
  // addresses would otherwise leave one address in DNS and its range claimed.
  Status result;
  for (const auto& address : removedAddresses) {
    if (dnsProxy_) {
      if (auto ip = IPAddr::Parse(address)) dnsProxy_->RemoveDNSRecordForSite(name, *ip, narrowSiteId(siteId));
    }
    // Looks at the aliases that are left. If "web" and "db" share an address, removing "web"
    // deletes its DNS record but keeps the range claimed for "db".
    bool stillUsed = std::any_of(aliases->begin(), aliases->end(), [&](const Alias& a) { return a.Address == address; });
    if (stillUsed) continue;
    // Keeps the first error and carries on, so one failure does not leave the remaining addresses
    // claimed.
    if (auto st = removeAllowedIpLocked(siteId, aliasRange(address)); !st && result) result = st;
  }
  return result;
}

// ---- endpoint switches ----

Result<std::string> PeerManager::endpointSwitchText(
    int64_t siteId, std::string_view publicKey,
    const std::function<Result<std::string>(const std::string&)>& build) {
  // Builds the text without touching the device or the table. A key that cannot be converted and
  // an address the builder refuses come out as the same kind of error, naming the site, so callers
  // can change the table after success alone.
  auto keyHex = util::KeyToHex(publicKey);
  auto text = keyHex ? build(*keyHex) : Result<std::string>(std::unexpected(keyHex.error()));
  if (!text) return Fail(refused(siteId, text.error()));
  return text;
}

Result<std::string> PeerManager::resolveEndpoint(const std::string& endpoint,
                                                 const std::vector<std::string>& dnsServers) const {
  return resolve_ ? resolve_(endpoint, dnsServers) : util::ResolveDomainUpstream(endpoint, dnsServers);
}

void PeerManager::RelayPeer(int64_t siteId, const std::string& relayAddress, uint16_t relayPort) {
  // Port 0 stands for "not given" and selects the default relay port.
  uint16_t port = relayPort == 0 ? kDefaultRelayPort : relayPort;
  Result<std::string> text;
  std::shared_ptr<PathMonitor> monitor;
  {
    std::unique_lock lock(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      logger::Error("Cannot handle failover: peer with site ID {} not found", siteId);
      return;
    }
    // A local connection outranks the relay. The request is dropped, not kept for later;
    // UnLocalPeer returns the site to its public endpoint and the monitor decides anew.
    if (!it->second.ActiveLocalEndpoint.empty()) {
      logger::Info("Ignoring relay request for site {}: local connection is active", siteId);
      return;
    }
    text = endpointSwitchText(siteId, it->second.PublicKey,
                              [&](const std::string& key) { return RelayEndpointText(key, relayAddress, port); });
    if (text) {
      it->second.RelayEndpoint = relayAddress;
      it->second.ActiveRelayPort = port;
    }
    monitor = peerMonitor_;
  }
  // Runs after mu_ is released, so a slow device does not hold up other users of the table. A text
  // that could not be built becomes a Status here and shares the error path.
  Status st = text ? device_->IpcSet(*text) : Status(std::unexpected(text.error()));
  if (!st) {
    logger::Error("Failed to configure WireGuard device: {}\n", st.error());
    return;
  }
  if (monitor) monitor->MarkPeerRelayed(siteId, true);
  logger::Info("Adjusted peer {} to point to relay!\n", siteId);
}

Status PeerManager::UnRelayPeer(int64_t siteId, const std::string& endpoint) {
  Result<std::string> text;
  std::shared_ptr<PathMonitor> monitor;
  {
    std::unique_lock lock(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      logger::Error("Cannot handle failover: peer with site ID {} not found", siteId);
      // An unknown site and an active local connection both count as success, so an empty status
      // does not prove that the peer was switched.
      return {};
    }
    if (!it->second.ActiveLocalEndpoint.empty()) {
      logger::Info("Ignoring unrelay request for site {}: local connection is active", siteId);
      return {};
    }
    text = endpointSwitchText(siteId, it->second.PublicKey,
                              [&](const std::string& key) { return DirectEndpointText(key, endpoint); });
    if (text) it->second.Endpoint = endpoint;
    monitor = peerMonitor_;
  }
  Status st = text ? device_->IpcSet(*text) : Status(std::unexpected(text.error()));
  if (!st) {
    logger::Error("Failed to switch peer {} to direct connection: {}", siteId, st.error());
    return st;
  }
  // The monitor is told after the device accepted the endpoint, so its view of the path does not
  // run ahead of the peer's.
  if (monitor) monitor->MarkPeerRelayed(siteId, false);
  logger::Info("Switched peer {} back to direct connection at {}", siteId, endpoint);
  return {};
}

void PeerManager::LocalPeer(int64_t siteId, const std::string& endpoint) {
  Result<std::string> text;
  {
    std::unique_lock lock(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      logger::Error("Cannot switch to local connection: peer with site ID {} not found", siteId);
      return;
    }
    text = endpointSwitchText(siteId, it->second.PublicKey,
                              [&](const std::string& key) { return DirectEndpointText(key, endpoint); });
    // While this is set, RelayPeer and UnRelayPeer ignore requests for the site; UnLocalPeer
    // clears it.
    if (text) it->second.ActiveLocalEndpoint = endpoint;
  }
  Status st = text ? device_->IpcSet(*text) : Status(std::unexpected(text.error()));
  if (!st) {
    logger::Error("Failed to switch peer {} to local connection: {}", siteId, st.error());
    return;
  }
  if (siteStatus_) siteStatus_->SiteLocal(siteId, endpoint, true);
  logger::Info("Switched peer {} to local connection at {}", siteId, endpoint);
}

void PeerManager::UnLocalPeer(int64_t siteId) {
  std::string endpoint;
  std::vector<std::string> dnsServers;
  {
    std::unique_lock lock(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      logger::Error("Cannot fall back from local connection: peer with site ID {} not found", siteId);
      return;
    }
    // Has to be cleared before UnRelayPeer runs below, which would otherwise see an active local
    // connection and do nothing.
    it->second.ActiveLocalEndpoint.clear();
    endpoint = it->second.Endpoint;
    dnsServers = publicDNS_;
  }
  // Resolving may wait on the network, and UnRelayPeer locks mu_ itself, so the values needed are
  // copied above and both steps run unlocked.
  auto resolved = resolveEndpoint(formatEndpoint(endpoint), dnsServers);
  if (!resolved) {
    logger::Error("Failed to resolve fallback endpoint for peer {}: {}", siteId, resolved.error());
    return;
  }
  // Back to the public endpoint, not to a relay: the monitor decides again from there.
  if (auto st = UnRelayPeer(siteId, *resolved); !st) {
    logger::Error("Failed to fall back peer {} from local connection: {}", siteId, st.error());
    return;
  }
  if (siteStatus_) siteStatus_->SiteLocal(siteId, *resolved, false);
}

int PeerManager::PersistentKeepalive() const {
  std::shared_lock lock(mu_);
  return PersistentKeepalive_;
}

std::map<int64_t, Error> PeerManager::UpdateAllPeersPersistentKeepalive(int seconds) {
  std::unique_lock lock(mu_);
  // Stored first, so peers configured later get the new interval too. A peer that fails lands in
  // the result and the loop goes on; an empty map means that no update failed.
  PersistentKeepalive_ = seconds;
  std::map<int64_t, Error> failures;
  for (const auto& [id, site] : peers_) {
    if (auto st = UpdatePersistentKeepalive(*device_, site.PublicKey, seconds); !st) failures.emplace(id, st.error());
  }
  return failures;
}

// ---- rapid initial test ----

void PeerManager::startRapidInitialTest(const SiteConfig& site) {
  // Without a monitor the test does nothing; no task is started for it.
  if (closed_ || !peerMonitor_) return;
  // The task outlives the caller's site, so it takes copies of the values. It holds this without
  // ownership, which works because Close waits for the tasks.
  auto st = rapidTests_.Go([this, id = site.SiteID, endpoint = site.Endpoint, locals = site.LocalEndpoints] {
    performRapidInitialTest(id, endpoint, locals);
  });
  if (!st) logger::Error("Failed to start rapid test for site {}: {}", site.SiteID, st.error());
}

// Picks the first path of a new site: a working local endpoint wins, then the public one, and the
// relay is requested when both fail. With forceRelay_ set it skips the probes.
void PeerManager::performRapidInitialTest(int64_t siteId, const std::string& endpoint,
                                          const std::vector<std::string>& localEndpoints) {
  std::shared_ptr<PathMonitor> monitor = GetPeerMonitor();
  if (!monitor) return;
  if (forceRelay_) {
    logger::Info("Rapid test: ForceRelay is enabled for site {}, requesting relay immediately", siteId);
    if (auto st = monitor->RequestRelay(siteId); !st) {
      logger::Error("Failed to request relay for site {}: {}", siteId, st.error());
    }
    return;
  }

  // Both probes at once: the LAN candidates on a second thread, the public endpoint here.
  std::string localEndpoint;
  bool directWorks = false;
  {
    auto testLocal = [&] { localEndpoint = monitor->RapidTestLocalEndpoints(siteId, localEndpoints); };
    // Declared after the lambda and inside this block on purpose: its destructor joins at the
    // closing brace, while the lambda still exists, so localEndpoint is fully written before it is
    // read below.
    std::jthread localTest;
    if (!localEndpoints.empty()) {
      try {
        localTest = std::jthread(testLocal);
      } catch (const std::system_error&) {
        // If no thread can be started, the local probe runs here first and the public one after
        // it: slower, with the same outcome.
        testLocal();
      }
    }
    // A blank endpoint is not probed and counts as failed, so such a site goes to the relay unless
    // a local endpoint answered.
    if (!TrimSpace(endpoint).empty()) directWorks = monitor->RapidTestPeer(siteId, endpoint);
  }

  if (!localEndpoint.empty()) {
    logger::Info("Rapid test: local connection viable for site {}, switching to {}", siteId, localEndpoint);
    LocalPeer(siteId, localEndpoint);
    return;
  }
  if (directWorks) {
    logger::Info("Rapid test passed for site {}, using direct connection", siteId);
    return;
  }
  logger::Info("Rapid test failed for site {}, requesting relay", siteId);
  if (auto st = monitor->RequestRelay(siteId); !st) {
    logger::Error("Failed to request relay for site {}: {}", siteId, st.error());
  }
}

}  // namespace norvan::peers
