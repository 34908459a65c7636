/*
 * Ties an HTTP server, a set of callbacks and a status model together, each under its own lock.
 * Start chooses local socket or TCP, builds a router that refers back to this object and runs the
 * server; Stop takes that server away again. Status setters write the model and raise
 * statusVersion_ in one exclusive section, and StatusBody compares that number with its cache to
 * see whether the model must be encoded again. Server limits and access policy are read by Start,
 * so they have to be set before it.
 */
#include "api/api.h"

#include <tuple>

#include "api/http_server.h"
#include "api/router.h"
#include "logger/logger.h"
#include "network/settings.h"
#include "platform/local_socket.h"

namespace norvan::api {

API::API(std::string addr, std::string socketPath, const Clock& clock)
    : addr_(std::move(addr)), socketPath_(std::move(socketPath)), clock_(clock) {}

// Joins the server's threads while the members still exist, because request threads reach the
// callbacks and the model through the router's reference to this object.
API::~API() { (void)Stop(); }

std::unique_ptr<API> API::NewAPI(std::string addr, const Clock& clock) {
  return std::unique_ptr<API>(new API(std::move(addr), "", clock));
}

std::unique_ptr<API> API::NewAPISocket(std::string socketPath, const Clock& clock) {
  return std::unique_ptr<API>(new API("", std::move(socketPath), clock));
}

std::unique_ptr<API> API::NewAPIStub(const Clock& clock) {
  return std::unique_ptr<API>(new API("", "", clock));
}

// ---- Callbacks --------------------------------------------------------------------------

void API::SetHandlers(ConnectHandler onConnect, MetadataChangeHandler onMetadataChange,
                      ActionHandler onDisconnect, ActionHandler onExit, ActionHandler onRebind,
                      PowerModeHandler onPowerMode, JITConnectHandler onJITConnect) {
  // One lock around all seven assignments: a copy taken by handlers() holds the old set or the new
  // one, never a mixture.
  std::lock_guard lock(handlersMu_);
  handlers_.onConnect = std::move(onConnect);
  handlers_.onMetadataChange = std::move(onMetadataChange);
  handlers_.onDisconnect = std::move(onDisconnect);
  handlers_.onExit = std::move(onExit);
  handlers_.onRebind = std::move(onRebind);
  handlers_.onPowerMode = std::move(onPowerMode);
  handlers_.onJITConnect = std::move(onJITConnect);
}

void API::SetTrafficStatsHandler(TrafficStatsHandler handler) {
  std::lock_guard lock(handlersMu_);
  handlers_.onTrafficStats = std::move(handler);
}

void API::SetDiagnosticHandler(DiagnoseHandler handler) {
  std::lock_guard lock(handlersMu_);
  handlers_.onDiagnose = std::move(handler);
}

void API::SetRoutingRulesHandler(RoutingRulesHandler handler) {
  std::lock_guard lock(handlersMu_);
  handlers_.onRoutingRules = std::move(handler);
}

void API::SetUserTokenHandler(UserTokenHandler handler) {
  std::lock_guard lock(handlersMu_);
  handlers_.onUserTokenChange = std::move(handler);
}

// Returns a copy so that a callback runs without handlersMu_ and may itself set handlers. A copy
// taken before a replacement still calls the old callback.
API::Handlers API::handlers() const {
  std::lock_guard lock(handlersMu_);
  return handlers_;
}

// ---- Server -----------------------------------------------------------------------------

void API::SetServerLimits(const ServerLimits& limits) {
  std::lock_guard lock(serverMu_);
  limits_ = limits;
}

void API::SetAccessPolicy(const AccessPolicy& policy) {
  std::lock_guard lock(serverMu_);
  policy_ = policy;
}

Status API::Start() {
  std::lock_guard lock(serverMu_);
  // server_ stays set until Stop moves it out, so a second Start fails and leaves the running
  // server alone.
  if (server_) return Fail("API server already started");
  if (!socketPath_.empty()) {
    std::string path = platform::LocalSocketPath(socketPath_);
    auto server = HttpServer::ListenLocal(path, std::make_unique<Router>(*this, policy_), limits_, policy_);
    if (!server) {
      Error err = Error::Wrap("failed to listen on named pipe", server.error());
      return Wrapf(std::move(err), "failed to create socket listener");
    }
    logger::Debug("Created named pipe at {} with write access for everyone", path);
    logger::Info("Starting HTTP server on socket {}", path);
    server_ = std::move(*server);
  } else if (!addr_.empty()) {
    // A copy, so that the rule derived from the policy isn't stored in limits_. With allowRemote
    // false, loopbackOnly becomes true whatever SetServerLimits was given.
    ServerLimits limits = limits_;
    limits.loopbackOnly = !policy_.allowRemote;
    auto server = HttpServer::ListenTCP(addr_, std::make_unique<Router>(*this, policy_), limits);
    if (!server) return Wrapf(server.error(), "failed to create TCP listener");
    logger::Info("Starting HTTP server on {}", addr_);
    if (policy_.allowRemote && !(*server)->ListensOnLoopback()) {
      logger::Warn("API: listening on {} beyond loopback (--http-allow-remote): anyone who reaches it can drive "
                   "this daemon, without authentication",
                   (*server)->Address());
    }
    server_ = std::move(*server);
  } else {
    return Fail("either socketPath or addr must be provided to start the API server");
  }
  server_->Run();
  return {};
}

Status API::Stop() {
  std::unique_ptr<HttpServer> server;
  {
    std::lock_guard lock(serverMu_);
    // Only the move needs the lock. HttpServer::Stop waits for running callbacks, and one that
    // calls ListenAddress would deadlock if serverMu_ were still held. A second Stop finds nothing
    // and succeeds.
    server = std::move(server_);
  }
  if (!server) return {};
  logger::Info("Stopping api server");
  std::string path = server->Address();
  server->Stop();
  if (!socketPath_.empty()) logger::Debug("Named pipe {} will be automatically cleaned up", path);
  return {};
}

std::string API::ListenAddress() const {
  std::lock_guard lock(serverMu_);
  return server_ ? server_->Address() : std::string();
}

// ---- Status model -----------------------------------------------------------------------

void API::SetConnectionStatus(bool connected) {
  std::unique_lock lock(statusMu_);
  // Raised even when the value stays the same: that costs one needless encoding, while a missed
  // bump would let StatusBody go on serving the old text.
  ++statusVersion_;
  isConnected_ = connected;
}

void API::SetRegistered(bool registered) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  isRegistered_ = registered;
  if (registered) clientError_.reset();
}

void API::SetClientError(std::string code, std::string message, bool terminal) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  clientError_ = ClientError{std::move(code), std::move(message), terminal};
}

void API::ClearClientError() {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  clientError_.reset();
}

void API::SetTerminated(bool terminated) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  isTerminated_ = terminated;
  // False restores nothing: connected and registered stay as they are until their own setters run.
  if (terminated) {
    isConnected_ = false;
    isRegistered_ = false;
  }
}

void API::ClearPeerStatuses() {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  peerStatuses_.clear();
}

void API::SetVersion(std::string version) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  version_ = std::move(version);
}

void API::SetAgent(std::string agent) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  agent_ = std::move(agent);
}

// The caller must hold statusMu_ exclusively, since a missing site is inserted, and must not use
// the reference after releasing it.
PeerStatus& API::peerLocked(int siteID) {
  auto [it, inserted] = peerStatuses_.try_emplace(siteID);
  if (inserted) it->second.SiteID = siteID;
  return it->second;
}

void API::AddPeerStatus(int siteID, std::string name, bool connected, Duration rtt,
                        std::string endpoint, bool relayed, bool local) {
  WallTime now = clock_.WallNow();
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  PeerStatus& p = peerLocked(siteID);
  p.Name = std::move(name);
  p.Connected = connected;
  p.RTT = rtt;
  p.LastSeen = now;
  p.Endpoint = std::move(endpoint);
  p.IsRelay = relayed;
  p.IsLocal = local;
}

void API::UpdatePeerStatus(int siteID, bool connected, Duration rtt, std::string endpoint,
                           bool relayed, bool local) {
  WallTime now = clock_.WallNow();
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  // Name and HolepunchConnected are not touched, so a name given by AddPeerStatus survives. An
  // unknown site gets an entry without a name.
  PeerStatus& p = peerLocked(siteID);
  p.Connected = connected;
  p.RTT = rtt;
  p.LastSeen = now;
  p.Endpoint = std::move(endpoint);
  p.IsRelay = relayed;
  p.IsLocal = local;
}

void API::RemovePeerStatus(int siteID) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  peerStatuses_.erase(siteID);
}

void API::UpdatePeerRelayStatus(int siteID, std::string endpoint, bool relayed) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  PeerStatus& p = peerLocked(siteID);
  p.Endpoint = std::move(endpoint);
  p.IsRelay = relayed;
  // Only true clears the other flag; with relayed false, IsLocal keeps its value. RTT, LastSeen
  // and Connected are left alone too.
  if (relayed) p.IsLocal = false;
}

void API::UpdatePeerLocalStatus(int siteID, std::string endpoint, bool local) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  PeerStatus& p = peerLocked(siteID);
  p.Endpoint = std::move(endpoint);
  p.IsLocal = local;
  if (local) p.IsRelay = false;
}

void API::UpdatePeerHolepunchStatus(int siteID, bool connected) {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  peerLocked(siteID).HolepunchConnected = connected;
}

void API::SetExitNodeStatus(bool connected, Duration rtt, std::string endpoint) {
  WallTime now = clock_.WallNow();
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  exitNodeStatus_ = ExitNodeStatus{connected, rtt, now, std::move(endpoint)};
}

void API::ClearExitNodeStatus() {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  exitNodeStatus_.reset();
}

bool API::connectBlocked() const {
  std::shared_lock lock(statusMu_);
  return isConnected_ && !isTerminated_;
}

// The flags and the error change under one lock, so no reader sees a half-reset state. Peer and
// exit node entries stay.
void API::resetConnectionState() {
  std::unique_lock lock(statusMu_);
  ++statusVersion_;
  isConnected_ = false;
  isRegistered_ = false;
  isTerminated_ = false;
  clientError_.reset();
}

std::pair<uint64_t, uint64_t> API::trafficStats() const {
  // The callback reads the engine under the tunnel client's own lock; it runs before, never
  // under, the status lock.
  if (auto onTrafficStats = handlers().onTrafficStats) return onTrafficStats();
  return {0, 0};
}

StatusResponse API::GetStatus() const {
  StatusResponse s;
  std::tie(s.RxBytes, s.TxBytes) = trafficStats();
  s.NetworkSettings = network::GetSettings();
  std::shared_lock lock(statusMu_);
  copyModelLocked(s);
  return s;
}

// The caller holds statusMu_; shared is enough. Traffic totals and NetworkSettings are not part of
// the model and are left to the caller.
void API::copyModelLocked(StatusResponse& s) const {
  s.Connected = isConnected_;
  s.Registered = isRegistered_;
  s.Terminated = isTerminated_;
  s.ClientError = clientError_;
  s.Version = version_;
  s.Agent = agent_;
  s.PeerStatuses = peerStatuses_;
  s.ExitNodeStatus = exitNodeStatus_;
}

std::string API::StatusBody() const {
  auto [received, sent] = trafficStats();
  network::NetworkSettings settings = network::GetSettings();
  std::string body;
  {
    // Held from the comparison to the copy, so of several callers arriving after a change one
    // encodes and the others reuse its text.
    std::lock_guard cacheLock(statusCacheMu_);
    uint64_t version;
    {
      std::shared_lock lock(statusMu_);
      version = statusVersion_;
      // The cached version starts at UINT64_MAX and the model's at 0, so the first call encodes.
      // If the model then moves from 7 to 8, the next call encodes and stores 8, and later ones
      // just copy the head. Settings come from outside the model and don't raise its version,
      // hence the second comparison.
      if (version != statusCache_.version || settings != statusCache_.settings) {
        StatusResponse s;
        s.NetworkSettings = settings;
        copyModelLocked(s);
        // Version and copy were read under the same lock, so they match, and encoding no longer
        // holds up the setters. A change made meanwhile raises statusVersion_ past the stored
        // number, so the next call encodes again.
        lock.unlock();
        statusCache_.head = EncodeStatusHead(s);
        statusCache_.version = version;
        statusCache_.settings = std::move(settings);
      }
    }
    body = statusCache_.head;
  }
  // The counters go onto the copy, never into the cache. They are passed as sent, received: the
  // reverse of the pair's order.
  AppendStatusCounters(body, sent, received);
  return body;
}

}  // namespace norvan::api
