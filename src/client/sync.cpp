// client/sync: the server's complete list of sites and exit nodes, reconciled with what the
// client has. Sites no longer listed are removed, changed ones updated, new ones with a key
// requested from the server (which answers with client/wg/peer/add), new ones without a key
// registered for on-demand connection; unchanged sites are not touched at all.
#include <map>

#include "client/client.h"
#include "client/site_merge.h"
#include "logger/logger.h"
#include "peers/manager.h"
#include "websocket/client.h"

namespace norvan::client {

using websocket::WSMessage;

// Compares two maps keyed by site id, the server's list and a snapshot of the peer manager's, and
// acts on the difference: removals first, then updates and additions. A failure on one site is
// logged and the loop goes on to the next. Without registration, a peer manager or decodable data
// it returns before changing anything.
void Client::handleSync(const WSMessage& msg) {
  logger::Debug("Received sync message: {}", websocket::GoValue(msg.Data, true));
  if (!registered_) return logger::Warn("Not connected, ignoring sync request");
  auto pm = getPeerManager();
  if (!pm) return logger::Warn("Peer manager not initialized, ignoring sync request");
  auto data = websocket::DecodeData<websocket::SyncData>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling sync data: {}", data.error());

  // Exit nodes come before sites, so the hole punches triggered further down already work with the
  // new set. A missing hole punch manager ends only syncExitNodes; the sites are still reconciled.
  syncExitNodes(data->ExitNodes);
  syncExitNodeConnection(data->ExitNode);

  std::map<int64_t, websocket::SiteConfig> expected;
  for (const auto& site : data->Sites) expected[site.SiteID] = site;  // a later duplicate wins
  std::map<int64_t, websocket::SiteConfig> current;
  // A copy taken before any change, so removing peers below does not disturb the loop over it.
  for (auto& site : pm->GetAllPeers()) current[site.SiteID] = std::move(site);

  auto holePunch = getHolePunchManager();
  for (const auto& [siteID, site] : current) {
    if (expected.contains(siteID)) continue;
    logger::Info("Sync: Removing peer for site {} (no longer in expected config)", siteID);
    if (auto st = pm->RemovePeer(siteID); !st) {
      logger::Error("Sync: Failed to remove peer {}: {}", siteID, st.error());
      // A peer that could not be removed keeps its exit nodes in the hole punch rotation.
      continue;
    }
    if (holePunch) {
      if (int removed = holePunch->RemoveExitNodesByPeer(siteID); removed > 0) {
        logger::Info("Sync: Removed {} exit nodes associated with peer {} from hole punch rotation", removed, siteID);
      }
    }
  }

  for (const auto& [siteID, site] : expected) {
    // A site already known takes this branch even when the list now brings its first key; the key
    // then arrives through the merge.
    if (auto it = current.find(siteID); it != current.end()) {
      const websocket::SiteConfig& stored = it->second;
      if (!SiteChanged(stored, site)) continue;
      logger::Info("Sync: Updating peer for site {}", siteID);
      // The merged record is passed, not the received one, because fields the server left empty
      // must keep their stored values.
      if (auto st = pm->UpdatePeer(MergeSite(stored, site)); !st) {
        logger::Error("Sync: Failed to update peer {}: {}", siteID, st.error());
        continue;
      }
      // Compared with the snapshot from before the update. An empty endpoint means "not sent" and
      // triggers nothing.
      if (!site.Endpoint.empty() && site.Endpoint != stored.Endpoint) {
        logger::Info("Sync: Endpoint changed for site {}, triggering holepunch to refresh NAT mappings", siteID);
        if (holePunch) {
          (void)holePunch->TriggerHolePunch();
          holePunch->ResetServerHolepunchInterval();
        }
      }
      logger::Info("Sync: Successfully updated peer for site {}", siteID);
    } else if (!site.PublicKey.empty()) {
      // The server adds the site itself once it has set up the path (client/wg/peer/add).
      logger::Info("Sync: Adding new peer for site {}", siteID);
      if (holePunch) {
        (void)holePunch->TriggerHolePunch();
        holePunch->ResetServerHolepunchInterval();
      }
      // The id is fixed per site, "sync-5" for site 5, so a repeated sync finds a request still
      // registered under it and stops that one before starting anew. The lock spans both steps,
      // and startServerPeerAddLocked relies on it being held.
      std::string chainID = fmt::format("sync-{}", siteID);
      std::lock_guard lock(peerSendMu_);
      if (auto running = stopPeerSends_.find(chainID); running != stopPeerSends_.end()) running->second.stop();
      startServerPeerAddLocked(siteID, chainID);
    } else {
      logger::Debug("Sync: Registering aliases for JIT-only site {}", siteID);
      // Without a key there is nothing to request from the server, so the site goes to the peer
      // manager directly.
      if (auto st = pm->AddPeer(site); !st) {
        logger::Error("Sync: Failed to register aliases for JIT site {}: {}", siteID, st.error());
      }
    }
  }

  // Both counts come from the maps: duplicates in the list count once, and current is the number
  // before removals.
  logger::Info("Sync completed: processed {} expected peers, had {} current peers", expected.size(), current.size());
}

void Client::syncExitNodes(const std::vector<websocket::SyncExitNode>& exitNodes) {
  auto holePunch = getHolePunchManager();
  if (!holePunch) return logger::Warn("Hole punch manager not initialized, skipping exit node sync");

  std::map<std::string, websocket::SyncExitNode> expected;
  // The endpoint text is the identity of an exit node; of two entries with the same endpoint the
  // later one stays. A node whose endpoint changes is therefore removed under the old text and
  // added under the new.
  for (const auto& node : exitNodes) expected[node.Endpoint] = node;
  std::map<std::string, HolePunchExitNode> current;
  for (auto& node : holePunch->GetExitNodes()) current[node.Endpoint] = std::move(node);

  for (const auto& [endpoint, node] : current) {
    if (expected.contains(endpoint)) continue;
    logger::Info("Sync: Removing exit node {} (no longer in expected config)", endpoint);
    holePunch->RemoveExitNode(endpoint);
  }
  for (const auto& [endpoint, node] : expected) {
    if (current.contains(endpoint)) continue;  // kept as it is, even with other details
    logger::Info("Sync: Adding new exit node {}", endpoint);
    // A relay port of 0 means none was sent, and the default takes its place.
    HolePunchExitNode entry{node.Endpoint, node.RelayPort != 0 ? node.RelayPort : kDefaultRelayPort, node.PublicKey,
                            node.SiteIds};
    // Only the success message depends on the result; the hole punch below is triggered for each
    // new endpoint either way.
    if (holePunch->AddExitNode(entry)) logger::Info("Sync: Successfully added exit node {}", endpoint);
    (void)holePunch->TriggerHolePunch();
  }
  logger::Info("Sync exit nodes completed: processed {} expected exit nodes, had {} current exit nodes",
               expected.size(), current.size());
}

}  // namespace norvan::client
