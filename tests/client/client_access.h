// The tests' way into a Client: its handlers called directly with a message, and its session
// state set up from parts the test builds (a control channel to the fake control server, a
// peer manager on a recording engine) instead of a whole registration and connect.
#pragma once

#include <map>
#include <stdexcept>
#include <memory>
#include <string>

#include "bind/shared_bind.h"
#include "client/client.h"
#include "peers/manager.h"
#include "websocket/client.h"

namespace norvan::client::testing {

struct ClientAccess {
  using Handler = Client::MessageHandler;

  // The handler of a message type, as the session registers it.
  static Handler HandlerFor(const std::string& type) {
    for (const auto& route : Client::messageRoutes()) {
      if (route.type == type) return route.handler;
    }
    throw std::out_of_range("no handler for " + type);
  }

  static void Handle(Client& c, const std::string& type, websocket::Json data) {
    (c.*HandlerFor(type))(websocket::WSMessage{type, std::move(data), 0});
  }

  static void SetState(Client& c, bool running, bool registered) {
    c.tunnelRunning_ = running;
    c.registered_ = registered;
  }

  static void SetChannel(Client& c, std::shared_ptr<websocket::Client> ws) {
    c.session_.With([&](SessionParts& parts) { parts.channel = std::move(ws); });
  }

  static void SetPeerManager(Client& c, std::shared_ptr<peers::PeerManager> pm) {
    c.session_.With([&](SessionParts& parts) { parts.peerManager = std::move(pm); });
  }

  static void SetHolePunchManager(Client& c, std::shared_ptr<HolePunchManager> hp) {
    c.session_.With([&](SessionParts& parts) { parts.holePunch = std::move(hp); });
  }

  static std::shared_ptr<peers::PeerManager> PeerManager(Client& c) { return c.getPeerManager(); }

  static std::shared_ptr<bind::SharedBind> SharedBind(Client& c) { return c.session_.Get(&SessionParts::sharedBind); }

  static void RequestSiteForDNS(Client& c, int siteID) { c.requestSiteForDNS(siteID); }

  struct Chains {
    std::vector<std::string> peerSends;
    std::vector<std::string> peerInits;
    std::map<int64_t, std::string> jitPending;
  };
  static Chains ChainState(Client& c) {
    std::lock_guard lock(c.peerSendMu_);
    Chains out;
    for (const auto& [chain, stop] : c.stopPeerSends_) out.peerSends.push_back(chain);
    for (const auto& [chain, stop] : c.stopPeerInits_) out.peerInits.push_back(chain);
    out.jitPending = c.jitPendingSites_;
    return out;
  }
};

}  // namespace norvan::client::testing
