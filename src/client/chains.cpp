// Repeated requests to the server that belong to a chain: the JIT init requests (from the
// local API and from DNS answers) and the add requests after a handshake through an exit
// node. Each runs on the control channel's timer-driven senders, is filed under its chain id
// while it runs, and leaves the book when it ends, so that requests from callers can neither
// pile up senders nor grow the maps.
#include "api/api.h"
#include "client/client.h"
#include "logger/logger.h"
#include "peers/manager.h"
#include "websocket/client.h"

namespace norvan::client {

using namespace std::chrono_literals;
namespace msgtype = websocket::msgtype;

void Client::startChainSenderLocked(ChainSenders& book, std::string_view type, nlohmann::json data,
                                    const std::string& chainID) {
  auto ws = getWebsocket();
  if (!ws) return;
  uint64_t id = ++lastChainSenderId_;
  auto onEnded = [this, &book, chainID, id] { forgetEndedSender(book, chainID, id); };
  auto sender = ws->SendMessageInterval(std::string(type), std::move(data), 2s, 10, std::move(onEnded));
  book[chainID] = ChainSender{id, std::move(sender.stop)};
}

void Client::forgetEndedSender(ChainSenders& book, const std::string& chainID, uint64_t id) {
  std::lock_guard lock(peerSendMu_);
  auto it = book.find(chainID);
  if (it == book.end() || it->second.id != id) return;  // already gone, or a newer sender
  book.erase(it);
  if (&book != &stopPeerInits_) return;
  std::erase_if(jitPendingRequests_, [&](const auto& entry) { return entry.second == chainID; });
}

bool Client::endPeerInitLocked(const std::string& chainID) {
  std::erase_if(jitPendingRequests_, [&](const auto& entry) { return entry.second == chainID; });
  auto it = stopPeerInits_.find(chainID);
  if (it == stopPeerInits_.end()) return false;
  it->second.stop();
  stopPeerInits_.erase(it);
  return true;
}

Status Client::requestJITConnect(const std::string& site, const std::string& resource) {
  std::string key = site.empty() ? "resource:" + resource : "site:" + site;
  std::lock_guard lock(peerSendMu_);
  if (auto it = jitPendingRequests_.find(key); it != jitPendingRequests_.end()) {
    logger::Debug("JIT connect request for {} already in flight (chainId={})", key, it->second);
    return {};
  }
  if (!getWebsocket()) return {};  // no session: nothing to ask the server
  if (jitPendingRequests_.size() >= kMaxPendingJITRequests) {
    return Failf("too many JIT connection requests in flight ({})", jitPendingRequests_.size());
  }
  std::string chainID = websocket::generateChainId();
  nlohmann::json data = {{"siteId", site}, {"resourceId", resource}, {"chainId", chainID}};
  startChainSenderLocked(stopPeerInits_, msgtype::kServerPeerInit, std::move(data), chainID);
  if (stopPeerInits_.contains(chainID)) jitPendingRequests_[key] = chainID;
  return {};
}

void Client::startServerPeerAddLocked(int64_t siteID, const std::string& chainID) {
  startChainSenderLocked(stopPeerSends_, msgtype::kServerPeerAdd,
                         nlohmann::json{{"siteId", siteID}, {"chainId", chainID}}, chainID);
}

void Client::requestSiteForDNS(int siteID) {
  auto pm = getPeerManager();
  auto ws = getWebsocket();
  if (!pm || !ws) return;
  if (pm->GetPeer(siteID)) return;
  std::lock_guard lock(peerSendMu_);
  if (jitPendingSites_.contains(siteID)) return;
  std::string chainID = websocket::generateChainId();
  logger::Info("DNS-triggered JIT connect for site {} (chainId={})", siteID, chainID);
  startChainSenderLocked(stopPeerInits_, msgtype::kServerPeerInit,
                         nlohmann::json{{"siteId", siteID}, {"chainId", chainID}}, chainID);
  jitPendingSites_[siteID] = chainID;
}

}  // namespace norvan::client
