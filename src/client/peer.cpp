// The server's peer messages: sites added, changed and removed, their relay and LAN switches
// acknowledged, their subnets and aliases changed, handshakes through an exit node started,
// and repeated requests ("chains") cancelled. Every handler logs the message, applies its
// guards (tunnel running, registered, peer manager present), decodes the payload, and turns
// it into peer manager operations; nothing is answered to the server except where a
// repeated request is started.
#include "api/api.h"
#include "client/client.h"
#include "client/site_merge.h"
#include "logger/logger.h"
#include "peers/manager.h"
#include "util/resolve.h"
#include "websocket/client.h"

namespace norvan::client {

using namespace std::chrono_literals;
namespace msgtype = websocket::msgtype;
using websocket::DecodeData;
using websocket::GoValue;
using websocket::WSMessage;

namespace {

std::string received(const WSMessage& msg) { return GoValue(msg.Data, true); }

}  // namespace

void Client::handleWgPeerAdd(const WSMessage& msg) {
  logger::Debug("Received add-peer message: {}", received(msg));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring add-peer message");
  if (!registered_) return logger::Warn("Not connected, ignoring add-peer message");
  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring add-peer message: peerManager is nil (shutdown in progress)");
  auto site = DecodeData<websocket::WithChainID<websocket::SiteConfig>>(msg.Data);
  if (!site) return logger::Error("Error unmarshaling add data: {}", site.error());

  {
    // The lock covers the sender bookkeeping only. It is released before the hole punch and the
    // peer manager calls below.
    std::lock_guard lock(peerSendMu_);
    if (!site->ChainID.empty()) {
      endPeerInitLocked(site->ChainID);
    } else {
      // An answer without a chain stands for every pending add request.
      for (auto& [chain, sender] : stopPeerSends_) sender.stop();
      // The senders are stopped one by one before their entries are dropped, since the map holds
      // the handles needed to stop them.
      stopPeerSends_.clear();
    }
  }

  // A site may be announced before it has a key. It is skipped with a warning, and comes after the
  // bookkeeping above, which such an answer still goes through.
  if (site->PublicKey.empty()) {
    logger::Warn("Skipping add-peer for site {} ({}): no public key available (site may not be connected)",
                 site->SiteID, site->Name);
    return;
  }
  // Asked for before the peer is added, so that punching is under way when the tunnel first tries
  // the site. The result is ignored: a punch that does not start must not keep the peer from being
  // added.
  if (auto hp = getHolePunchManager()) (void)hp->TriggerHolePunch();
  if (auto st = pm->AddPeer(*site); !st) return logger::Error("Failed to add peer: {}", st.error());
  logger::Info("Successfully added peer for site {}", site->SiteID);
}

void Client::handleWgPeerRemove(const WSMessage& msg) {
  logger::Debug("Received remove-peer message: {}", received(msg));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring remove-peer message");
  if (!registered_) return logger::Warn("Not connected, ignoring remove-peer message");
  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring remove-peer message: peerManager is nil (shutdown in progress)");
  auto data = DecodeData<websocket::PeerRemove>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling remove data: {}", data.error());

  // The peer goes first. If that fails the handler returns, and the exit nodes tied to the site
  // stay in the hole punch rotation along with it.
  if (auto st = pm->RemovePeer(data->SiteID); !st) return logger::Error("Failed to remove peer: {}", st.error());
  if (auto hp = getHolePunchManager()) {
    // Undoes what handleWgPeerHolepunchAddSite set up, where the exit node was entered with this
    // site's ID. A count of 0 is normal for a site without such nodes and is not logged.
    if (int removed = hp->RemoveExitNodesByPeer(data->SiteID); removed > 0) {
      logger::Info("Removed {} exit nodes associated with peer {} from hole punch rotation", removed, data->SiteID);
    }
  }
  logger::Info("Successfully removed peer for site {}", data->SiteID);
}

void Client::handleWgPeerUpdate(const WSMessage& msg) {
  logger::Debug("Received update-peer message: {}", received(msg));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring update-peer message");
  if (!registered_) return logger::Warn("Not connected, ignoring update-peer message");
  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring update-peer message: peerManager is nil (shutdown in progress)");
  auto update = DecodeData<websocket::SiteConfig>(msg.Data);
  if (!update) return logger::Error("Error unmarshaling update data: {}", update.error());

  // The update is merged onto the stored site, so an unknown site cannot be updated and is not
  // created here either.
  auto stored = pm->GetPeer(update->SiteID);
  if (!stored) return logger::Warn("Peer with site ID {} not found", update->SiteID);
  websocket::SiteConfig merged = MergeSite(*stored, *update);
  if (auto st = pm->UpdatePeer(merged); !st) return logger::Error("Failed to update peer: {}", st.error());
  // An empty endpoint in the update means that it says nothing about the endpoint. Only a new,
  // non-empty one calls for a punch, because NAT mappings opened towards the old address do not
  // serve the new one. An update that repeats the stored endpoint triggers nothing.
  if (!update->Endpoint.empty() && update->Endpoint != stored->Endpoint) {
    logger::Info("Endpoint changed for site {}, triggering holepunch to refresh NAT mappings", update->SiteID);
    if (auto hp = getHolePunchManager()) {
      (void)hp->TriggerHolePunch();
      hp->ResetServerHolepunchInterval();
    }
  }
  logger::Info("Successfully updated peer for site {}", update->SiteID);
}

// Unlike the add, remove and update handlers, this one and the next three check neither the tunnel
// nor the registration. A peer manager is all they require.
void Client::handleWgPeerRelay(const WSMessage& msg) {
  logger::Debug("Received relay-peer message: {}", received(msg));
  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring relay message: peerManager is nil (shutdown in progress)");
  auto data = DecodeData<websocket::WithChainID<websocket::RelayPeerData>>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling relay data: {}", data.error());

  // The message acknowledges our repeated relay request, so the repeats end first. They stay ended
  // even if the name below does not resolve.
  if (auto monitor = pm->GetPeerMonitor()) monitor->CancelRelaySend(data->ChainID);
  auto resolved = util::ResolveDomainUpstream(data->RelayEndpoint, publicDNSCopy());
  if (!resolved) return logger::Error("Failed to resolve primary relay endpoint: {}", resolved.error());
  // The status shows the endpoint as the server wrote it, while the peer manager gets the resolved
  // address. Both are reached only after a successful lookup, so a failed one leaves the peer and
  // its status as they were.
  apiServer_->UpdatePeerRelayStatus(static_cast<int>(data->SiteID), data->RelayEndpoint, true);
  pm->RelayPeer(data->SiteID, *resolved, data->RelayPort);
}

void Client::handleWgPeerUnrelay(const WSMessage& msg) {
  logger::Debug("Received unrelay-peer message: {}", received(msg));
  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring unrelay message: peerManager is nil (shutdown in progress)");
  auto data = DecodeData<websocket::WithChainID<websocket::UnRelayPeerData>>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling relay data: {}", data.error());

  // Relay and unrelay requests are ended through the same call, told apart by their chain ID.
  if (auto monitor = pm->GetPeerMonitor()) monitor->CancelRelaySend(data->ChainID);
  auto resolved = util::ResolveDomainUpstream(data->Endpoint, publicDNSCopy());
  // Returning here leaves the peer on its relay, and the status still says so.
  if (!resolved) return logger::Warn("Failed to resolve peer endpoint: {}", resolved.error());
  apiServer_->UpdatePeerRelayStatus(static_cast<int>(data->SiteID), data->Endpoint, false);
  (void)pm->UnRelayPeer(data->SiteID, *resolved);
}

// Only ends the repeated request. No peer setting is changed on this acknowledgement.
void Client::handleWgPeerLocal(const WSMessage& msg) {
  logger::Debug("Received local-peer ack message: {}", received(msg));
  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring local ack message: peerManager is nil (shutdown in progress)");
  auto data = DecodeData<websocket::WithChainID<websocket::LocalPeerAckData>>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling local ack data: {}", data.error());
  if (auto monitor = pm->GetPeerMonitor()) monitor->CancelLocalSend(data->ChainID);
}

void Client::handleWgPeerUnlocal(const WSMessage& msg) {
  logger::Debug("Received unlocal-peer ack message: {}", received(msg));
  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring unlocal ack message: peerManager is nil (shutdown in progress)");
  // Shares its payload type and its cancel call with the acknowledgement above. The two handlers
  // differ only in what they log.
  auto data = DecodeData<websocket::WithChainID<websocket::LocalPeerAckData>>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling unlocal ack data: {}", data.error());
  if (auto monitor = pm->GetPeerMonitor()) monitor->CancelLocalSend(data->ChainID);
}

void Client::handleWgPeerAddData(const WSMessage& msg) {
  logger::Debug("Received add-remote-subnets-aliases message: {}", received(msg));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring add-remote-subnets-aliases message");
  auto data = DecodeData<websocket::PeerAdd>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling add-remote-subnets data: {}", data.error());
  auto pm = getPeerManager();
  if (!pm) {
    return logger::Debug("Ignoring add-remote-subnets-aliases message: peerManager is nil (shutdown in progress)");
  }
  // Tested once up front, so that an unknown site gives one debug line instead of an error for
  // each subnet and alias.
  if (!pm->GetPeer(data->SiteID)) return logger::Debug("Peer {} not found", data->SiteID);
  for (const auto& subnet : data->RemoteSubnets) {
    // A refused entry is logged and the loop goes on: of three subnets with a bad second one, the
    // first and the third are still added.
    if (auto st = pm->AddRemoteSubnet(data->SiteID, subnet); !st) {
      logger::Error("Failed to add allowed IP {}: {}", subnet, st.error());
    }
  }
  for (const auto& alias : data->Aliases) {
    if (auto st = pm->AddAlias(data->SiteID, alias.Name, alias.Address); !st) {
      logger::Error("Failed to add alias {}: {}", alias.Name, st.error());
    }
  }
}

void Client::handleWgPeerRemoveData(const WSMessage& msg) {
  logger::Debug("Received remove-remote-subnets-aliases message: {}", received(msg));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring remove-remote-subnets-aliases message");
  auto data = DecodeData<websocket::RemovePeerData>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling remove-remote-subnets data: {}", data.error());
  auto pm = getPeerManager();
  if (!pm) {
    return logger::Debug("Ignoring remove-remote-subnets-aliases message: peerManager is nil (shutdown in progress)");
  }
  if (!pm->GetPeer(data->SiteID)) {
    return logger::Debug("Peer {} not found for removing remote subnets and aliases", data->SiteID);
  }
  for (const auto& subnet : data->RemoteSubnets) {
    if (auto st = pm->RemoveRemoteSubnet(data->SiteID, subnet); !st) {
      logger::Error("Failed to remove allowed IP {}: {}", subnet, st.error());
    }
  }
  for (const auto& alias : data->Aliases) {
    // An alias is removed by its name alone. The address is needed only for adding one.
    if (auto st = pm->RemoveAlias(data->SiteID, alias.Name); !st) {
      logger::Error("Failed to remove alias {}: {}", alias.Name, st.error());
    }
  }
}

// Changes the subnets and aliases of an existing peer in place, one peer manager call per entry.
// The peer itself is not removed and added again, and as in the two handlers above a failing entry
// does not stop the others.
void Client::handleWgPeerUpdateData(const WSMessage& msg) {
  logger::Debug("Received update-remote-subnets-aliases message: {}", received(msg));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring update-remote-subnets-aliases message");
  auto data = DecodeData<websocket::UpdatePeerData>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling update-remote-subnets data: {}", data.error());
  auto pm = getPeerManager();
  if (!pm) {
    return logger::Debug("Ignoring update-remote-subnets-aliases message: peerManager is nil (shutdown in progress)");
  }
  if (!pm->GetPeer(data->SiteID)) {
    return logger::Debug("Peer {} not found for updating remote subnets and aliases", data->SiteID);
  }
  // Additions before removals, so that a range moving between texts is never absent.
  for (const auto& subnet : data->NewRemoteSubnets) {
    if (auto st = pm->AddRemoteSubnet(data->SiteID, subnet); !st) {
      logger::Error("Failed to add allowed IP {}: {}", subnet, st.error());
    }
  }
  for (const auto& subnet : data->OldRemoteSubnets) {
    if (auto st = pm->RemoveRemoteSubnet(data->SiteID, subnet); !st) {
      logger::Error("Failed to remove allowed IP {}: {}", subnet, st.error());
    }
  }
  for (const auto& alias : data->NewAliases) {
    if (auto st = pm->AddAlias(data->SiteID, alias.Name, alias.Address); !st) {
      logger::Error("Failed to add alias {}: {}", alias.Name, st.error());
    }
  }
  for (const auto& alias : data->OldAliases) {
    if (auto st = pm->RemoveAlias(data->SiteID, alias.Name); !st) {
      logger::Error("Failed to remove alias {}: {}", alias.Name, st.error());
    }
  }
  logger::Info("Successfully updated remote subnets and aliases for peer {}", data->SiteID);
}

// First half of reaching a site through an exit node. The handler ends the pending init request,
// puts the exit node into the hole punch rotation, and starts a repeated add request. The server's
// reply to that request arrives in handleWgPeerAdd, which creates the peer.
void Client::handleWgPeerHolepunchAddSite(const WSMessage& msg) {
  logger::Debug("Received peer-handshake message: {}", received(msg));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring peer-handshake message");
  auto data = DecodeData<websocket::HolepunchAddSiteData>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling handshake data: {}", data.error());

  {
    // peerSendMu_ guards the sender maps and the pending site records. It is released before the
    // hole punch work and taken again below to start the new sender.
    std::lock_guard lock(peerSendMu_);
    if (!data->ChainID.empty()) {
      endPeerInitLocked(data->ChainID);
      jitPendingSites_.erase(data->SiteID);
    } else {
      for (auto& [chain, sender] : stopPeerInits_) sender.stop();
      stopPeerInits_.clear();
      jitPendingRequests_.clear();
    }
  }

  auto pm = getPeerManager();
  if (!pm) return logger::Debug("Ignoring peer-handshake message: peerManager is nil (shutdown in progress)");
  // A duplicate ends here: the init request has been dealt with above, but no exit node is added
  // and no new add request starts.
  if (pm->GetPeer(data->SiteID)) return logger::Warn("Peer with site ID {} already added", data->SiteID);

  const auto& exitNode = data->ExitNode;
  if (auto hp = getHolePunchManager()) {
    // A relay port of 0 stands for the default port. The site ID goes along so that removing the
    // site can later take the node out of the rotation.
    HolePunchExitNode node{exitNode.Endpoint, exitNode.RelayPort != 0 ? exitNode.RelayPort : kDefaultRelayPort,
                           exitNode.PublicKey, {data->SiteID}};
    // False means the node was in the rotation already. The punch and the interval reset below
    // follow in either case, so a known node is tried again at once too.
    if (hp->AddExitNode(node)) {
      logger::Info("Added exit node {} to holepunch rotation for handshake", exitNode.Endpoint);
    } else {
      logger::Debug("Exit node {} already in holepunch rotation", exitNode.Endpoint);
    }
    (void)hp->TriggerHolePunch();
    hp->ResetServerHolepunchInterval();
  }

  // The server's chain ID is kept when there is one, so that a later cancel-chain message with
  // that ID finds the sender. Otherwise a fresh ID is made, as the sender map needs a key.
  std::string chainID = !data->ChainID.empty() ? data->ChainID : websocket::generateChainId();
  {
    std::lock_guard lock(peerSendMu_);
    // An older sender under the same ID is stopped first, or two would repeat the request under
    // one chain. Stopping and starting happen under one lock, so a cancel cannot slip in between.
    if (auto it = stopPeerSends_.find(chainID); it != stopPeerSends_.end()) it->second.stop();
    startServerPeerAddLocked(data->SiteID, chainID);
  }
  logger::Info("Initiated handshake for site {} with exit node {}", data->SiteID, exitNode.Endpoint);
}

// The message does not say what kind of request the chain belongs to, so the init requests, the
// pending sites and the add requests are all searched.
void Client::handleCancelChain(const WSMessage& msg) {
  logger::Debug("Received cancel-chain message: {}", received(msg));
  auto data = DecodeData<websocket::CancelChainData>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling cancel-chain data: {}", data.error());
  // An empty ID is refused here, whereas the add and handshake handlers read it as "all pending
  // requests". A cancel without an ID therefore stops nothing.
  if (data->ChainID.empty()) return logger::Warn("Received cancel-chain message with no chainId");

  // Held to the end of the function, so that the three searches see one consistent state.
  std::lock_guard lock(peerSendMu_);
  bool found = endPeerInitLocked(data->ChainID);
  // The map is keyed by site with the chain as its value, so finding a chain takes a scan. The
  // break is needed: erase invalidates the iterator that the loop would advance. Dropping such an
  // entry does not count as found.
  for (auto it = jitPendingSites_.begin(); it != jitPendingSites_.end(); ++it) {
    if (it->second == data->ChainID) {
      jitPendingSites_.erase(it);
      break;
    }
  }
  if (auto it = stopPeerSends_.find(data->ChainID); it != stopPeerSends_.end()) {
    it->second.stop();
    stopPeerSends_.erase(it);
    found = true;
  }
  // A miss is harmless: the request may have been answered, and its sender ended, before the
  // cancel arrived.
  if (found) {
    logger::Info("Cancelled chain {}", data->ChainID);
  } else {
    logger::Warn("Cancel-chain: no active sender found for chain {}", data->ChainID);
  }
}

}  // namespace norvan::client
