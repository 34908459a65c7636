// A tunnel session from its start to its stop: the session's configuration, key and shared
// UDP socket, the control channel with every message handler, the registration on each new
// connection and the exit node candidates' latencies, and the wait until the session ends.
#include <cstdlib>

#include "api/api.h"
#include "base/base64.h"
#include "base/gofmt.h"
#include "base/udp_conn.h"
#include "bind/shared_bind.h"
#include "client/client.h"
#include "client/session_gate.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"
#include "network/settings.h"
#include "peers/manager.h"
#include "util/defaults.h"
#include "util/util.h"
#include "websocket/client.h"
#include "wireguard/crypto/crypto.h"

namespace norvan::client {

using namespace std::chrono_literals;
namespace msgtype = websocket::msgtype;

namespace {

// Runs a function when the scope ends.
template <class F>
struct ScopeExit {
  // The destructor calls this once on whichever path leaves the scope, an early return included,
  // so it must not depend on locals declared after the guard, which are destroyed first.
  F fn;
  ~ScopeExit() { fn(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

// %v of the exit nodes a token brings: "[{host:port 21820 key [1 2]}]".
std::string formatTokenExitNodes(const std::vector<websocket::ExitNode>& nodes) {
  std::vector<std::string> items;
  for (const auto& n : nodes) {
    items.push_back(fmt::format("{{{} {} {} {}}}", n.Endpoint, n.RelayPort, n.PublicKey, gofmt::V(n.SiteIds)));
  }
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// Same layout as the function above, but onTokenUpdate prints it after filling in missing relay
// ports, so the two debug lines together show which nodes came without one.
std::string formatHolePunchNodes(const std::vector<HolePunchExitNode>& nodes) {
  std::vector<std::string> items;
  for (const auto& n : nodes) {
    items.push_back(fmt::format("{{{} {} {} {}}}", n.Endpoint, n.RelayPort, n.PublicKey, gofmt::V(n.SiteIds)));
  }
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// Used for the debug line of the registration only. Fields are printed by name, and an empty list
// gives "[]".
std::string formatPingResults(const std::vector<websocket::ExitNodePingResult>& results) {
  std::vector<std::string> items;
  for (const auto& r : results) {
    items.push_back(gofmt::GoRecord()
                        .Field("ExitNodeID", r.ExitNodeID)
                        .Field("LatencyMs", r.LatencyMs)
                        .Field("Weight", r.Weight)
                        .Field("Error", r.Error)
                        .Field("Name", r.ExitNodeName)
                        .Field("Endpoint", r.Endpoint)
                        .Field("WasPreviouslyConnected", r.WasPreviouslyConnected)
                        .Str());
  }
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// Without a pinger the candidates are reported unmeasured, as a single candidate always is.
std::vector<websocket::ExitNodePingResult> unmeasured(const std::vector<websocket::ExitNodePingCandidate>& nodes) {
  // One result per candidate, in the order received. LatencyMs and Error are not filled in and
  // keep the defaults of the result type.
  std::vector<websocket::ExitNodePingResult> results;
  for (const auto& n : nodes) {
    websocket::ExitNodePingResult r;
    r.ExitNodeID = n.ExitNodeID;
    r.Weight = n.Weight;
    r.ExitNodeName = n.ExitNodeName;
    r.Endpoint = n.Endpoint;
    r.WasPreviouslyConnected = n.WasPreviouslyConnected;
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

// ---- start ----

Status Client::StartTunnel(const TunnelConfig& input) {
  // The call blocks until the session ends, so it works on its own copy and does not depend on
  // what the caller does with its object meanwhile.
  const TunnelConfig config = Clone(input);
  auto gate = std::make_shared<SessionGate>();
  std::optional<CancelableContext> session = claimSession(config, gate);
  // Nothing was claimed: either the client is shutting down or a session is already running. The
  // return comes before the guard below, because no Add was made that a Done would have to
  // balance.
  if (!session) return {};

  bool started = false;
  // Covers each return from here on. While started is false the claimed state is reset first, and
  // only then is Done called: a stop waiting on tunnelWg_ closes the session as soon as Done
  // arrives, so the reset must be over by then.
  ScopeExit onReturn{[&] {
    if (!started) abandonSessionStart();
    tunnelWg_.Done();
  }};

  // Has to come before startDNSMonitor, whose callback reads upstreamDNSStatic_ and may overwrite
  // the very UpstreamDNS list that this decision is taken from.
  applySessionSettings(config);
  startDNSMonitor(session->ctx);
  // Fills gaps only, so resolvers that the monitor may already have written are kept.
  fillDNSDefaults();
  apiServer_->SetTerminated(false);
  seedMetadata(config);
  // A stop may have cancelled the session while the steps above ran. Checking here avoids opening
  // a socket for a session that is about to end; the guard does the resetting.
  if (session->ctx->Done()) {
    logger::Info("StartTunnel cancelled during early setup, aborting");
    return {};
  }

  auto channel = openControlChannel(config);
  // Failures in this function go to the log, and an empty Status is returned on every path, so a
  // caller cannot tell from the result whether the session ever ran.
  if (auto st = initTunnelInfo(config.ID); !st) {
    logger::Error("{}", st.error());
    return {};
  }
  // Handlers and callbacks are installed before Connect, so no message can arrive while its
  // handler is still missing. The parts made by initTunnelInfo are in place by then as well.
  wireControlChannel(*channel, gate, session->ctx);
  if (session->ctx->Done()) {
    logger::Info("StartTunnel cancelled before websocket connect, aborting");
    return {};
  }
  if (auto st = channel->Connect(); !st) {
    logger::Error("Failed to connect to server: {}", st.error());
    return {};
  }

  // Past this point the guard no longer resets anything: clean-up now belongs to the stop that
  // cancels the context. Setting this before Connect has succeeded would leave a failed start
  // marked as running.
  started = true;
  session->ctx->Wait();
  logger::Info("Tunnel process context cancelled, cleaning up");
  // The channel stays open for the session's Close, which first tells the server that the
  // client is leaving (client/disconnecting) and then closes it; every stop runs it.
  return {};
}

std::optional<CancelableContext> Client::claimSession(const TunnelConfig& config,
                                                      const std::shared_ptr<SessionGate>& gate) {
  // The test of tunnelRunning_ and its setting below happen under one lock, so of two concurrent
  // starts one gets the session and the other gets nullopt.
  std::unique_lock lock(tunnelMu_);
  if (shuttingDown_) return std::nullopt;
  if (tunnelRunning_) {
    lock.unlock();
    logger::Info("Tunnel already running");
    return std::nullopt;
  }
  // Clears what an earlier session may have left behind, for instance when abandonSessionStart
  // could not get tunnelMu_ and left the clean-up to the next start.
  closeLocked();
  apiServer_->ClearClientError();
  apiServer_->SetTerminated(false);
  // The values may come from any caller of the local API: a normal configuration fits.
  logger::Debug("Starting tunnel with config: {}", logger::Clip(FormatTunnelConfig(config), 4096));

  tunnelRunning_ = true;
  {
    // Readers such as registration and upstreamDNSStatic take tunnelConfigMu_ and not tunnelMu_,
    // so holding tunnelMu_ alone would not protect this write from them.
    std::unique_lock c(tunnelConfigMu_);
    tunnelConfig_ = Clone(config);
  }
  terminated_ = false;
  // Counted while tunnelMu_ is still held. A stop that gets the lock next sees tunnelRunning_ and
  // waits on the group; if the count came later, that wait could return while the session was
  // still starting.
  tunnelWg_.Add();
  CancelableContext session = WithCancel(ctx_);
  tunnelCancel_ = session.cancel;
  // The gate stored here is the same object that the channel callbacks capture, so the session's
  // parts and its callbacks share one state. With NativeDNSManaged set, no dnsOverride is handed
  // to the session.
  session_.With([&](SessionParts& parts) {
    parts.gate = gate;
    parts.handedTunFd = config.FileDescriptorTun;
    if (!config.NativeDNSManaged) parts.dnsOverride = components_.dnsOverride;
  });
  return session;
}

void Client::abandonSessionStart() {
  logger::Warn("StartTunnel aborted or encountered error during initialization, resetting tunnel state");
  // Both flags are cleared before the lock is tried, so even when the lock is taken and this
  // function returns early, a later StartTunnel is not turned away as already running.
  tunnelRunning_ = false;
  registered_ = false;
  // A stop that holds the lock waits for this very task: it cleans up itself.
  std::unique_lock lock(tunnelMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    logger::Warn("tunnelMu is held by another task; leaving clean-up to it or to the next StartTunnel");
    return;
  }
  // The same sequence as at the end of stopTunnelLocked; keep the two in step when session state
  // is added. closeLocked needs tunnelMu_, which is held here.
  closeLocked();
  apiServer_->SetConnectionStatus(false);
  apiServer_->SetRegistered(false);
  apiServer_->ClearPeerStatuses();
  network::ClearNetworkSettings();
}

void Client::applySessionSettings(const TunnelConfig& config) {
  network::SetPreferLocalRoutes(config.PreferLocalRoutes);

  // Decided once per session: the servers the monitor later writes into UpstreamDNS must not
  // make it look configured, or the next network's resolvers would never replace them.
  upstreamDNSStatic_ = upstreamDNSStatic();
  if (upstreamDNSStatic_) {
    logger::Info(
        "UpstreamDNS is statically configured ({}); automatic system DNS detection will only update PublicDNS, DNS "
        "forwarding will keep using the configured value even if it becomes unreachable on a new network",
        gofmt::V(config.UpstreamDNS.value_or(std::vector<std::string>{})));
  }
}

void Client::startDNSMonitor(const ContextPtr& sessionCtx) {
  // The monitor is optional. Without a factory the session keeps the DNS servers from its
  // configuration and from fillDNSDefaults.
  if (!components_.newSystemDNSMonitor) return;
  auto monitor = std::shared_ptr<SystemDNSMonitor>(components_.newSystemDNSMonitor(
      30s, [this](const std::vector<std::string>& servers) { onSystemDNSChanged(servers); }));
  // Stored before Start, so the session already owns the monitor when its first callback can come.
  session_.With([&](SessionParts& parts) { parts.dnsMonitor = monitor; });
  monitor->Start(sessionCtx);
}

// Gives both lists at least one entry. PublicDNS is derived from the DNS setting when there is
// one: "dns.example" becomes "dns.example:53". With DNS empty it falls back to
// kDefaultUpstreamDNS, which is taken as it is, with no port added.
void Client::fillDNSDefaults() {
  std::unique_lock lock(tunnelConfigMu_);
  if (!tunnelConfig_.PublicDNS || tunnelConfig_.PublicDNS->empty()) {
    tunnelConfig_.PublicDNS =
        std::vector<std::string>{tunnelConfig_.DNS.empty() ? std::string(kDefaultUpstreamDNS) : tunnelConfig_.DNS + ":53"};
  }
  if (!tunnelConfig_.UpstreamDNS || tunnelConfig_.UpstreamDNS->empty()) {
    tunnelConfig_.UpstreamDNS = std::vector<std::string>{std::string(kDefaultUpstreamDNS)};
  }
}

// Values in the configuration win, then those already held from before, and only when there are
// neither is an empty map stored. A restart without initial values therefore keeps the fingerprint
// and postures the client had.
void Client::seedMetadata(const TunnelConfig& config) {
  std::lock_guard lock(metaMu_);
  if (config.InitialFingerprint) {
    fingerprint_ = config.InitialFingerprint;
  } else if (!fingerprint_) {
    fingerprint_ = Metadata{};
  }
  if (config.InitialPostures) {
    postures_ = config.InitialPostures;
  } else if (!postures_) {
    postures_ = Metadata{};
  }
}

std::shared_ptr<websocket::Client> Client::openControlChannel(const TunnelConfig& config) {
  // Reads the metadata each time it is called instead of capturing it now, so a change made during
  // the session is in the data of the next call. The lock is needed because the caller is the
  // channel, not this task.
  auto pingData = [this]() -> websocket::Json {
    std::lock_guard lock(metaMu_);
    websocket::Json data = websocket::Json::object();
    data["fingerprint"] = websocket::Json(metadataJson(fingerprint_.value_or(Metadata{})));
    data["postures"] = websocket::Json(metadataJson(postures_.value_or(Metadata{})));
    return data;
  };
  auto channel = std::make_shared<websocket::Client>(config.ID, config.Secret, config.UserToken, config.Endpoint,
                                                     kControlPingInterval,
                                                     std::vector{websocket::WithPingDataProvider(pingData)});
  session_.With([&](SessionParts& parts) { parts.channel = channel; });
  return channel;
}

void Client::wireControlChannel(websocket::Client& channel, const std::shared_ptr<SessionGate>& gate,
                                const ContextPtr& sessionCtx) {
  registerHandlers(channel, gate);
  // The channel's callbacks run on its tasks; the gate keeps them out of a closed session.
  channel.OnConnect([this, gate, ctx = sessionCtx]() -> Status {
    // The pass is a named local and so lasts until the callback returns; as an unnamed temporary
    // it would end at once and guard nothing. When the gate refuses, the callback does nothing and
    // reports no error.
    SessionGate::Pass pass(*gate);
    if (!pass) return {};
    return onConnect(ctx);
  });
  channel.OnTokenUpdate([this, gate](const std::string& token, const std::vector<websocket::ExitNode>& nodes) {
    SessionGate::Pass pass(*gate);
    if (pass) onTokenUpdate(token, nodes);
  });
  channel.OnAuthError([this, gate](int status, const std::string& message) {
    SessionGate::Pass pass(*gate);
    if (pass) onAuthError(status, message);
  });
}

// The table has static storage, so the returned span stays valid after the call. A new message
// type needs a row here; registerHandlers walks this table and nothing else.
std::span<const Client::MessageRoute> Client::messageRoutes() {
  static constexpr MessageRoute kRoutes[] = {
      {msgtype::kWgConnect, &Client::handleConnect},
      {msgtype::kError, &Client::handleClientError},
      {msgtype::kTerminate, &Client::handleTerminate},
      {msgtype::kPeerAdd, &Client::handleWgPeerAdd},
      {msgtype::kPeerRemove, &Client::handleWgPeerRemove},
      {msgtype::kPeerUpdate, &Client::handleWgPeerUpdate},
      {msgtype::kPeerRelay, &Client::handleWgPeerRelay},
      {msgtype::kPeerUnrelay, &Client::handleWgPeerUnrelay},
      {msgtype::kPeerLocal, &Client::handleWgPeerLocal},
      {msgtype::kPeerUnlocal, &Client::handleWgPeerUnlocal},
      {msgtype::kPeerDataAdd, &Client::handleWgPeerAddData},
      {msgtype::kPeerDataRemove, &Client::handleWgPeerRemoveData},
      {msgtype::kPeerDataUpdate, &Client::handleWgPeerUpdateData},
      {msgtype::kPeerHolepunchSiteAdd, &Client::handleWgPeerHolepunchAddSite},
      {msgtype::kPeerChainCancel, &Client::handleCancelChain},
      {msgtype::kSync, &Client::handleSync},
      {msgtype::kExitNodeConnect, &Client::handleExitNodeConnect},
      {msgtype::kExitNodeDisconnect, &Client::handleExitNodeDisconnect},
      {msgtype::kExitNodeDataUpdate, &Client::handleExitNodeUpdateData},
      {msgtype::kPingExitNodes, &Client::handleExitNodePing},
  };
  return kRoutes;
}

void Client::registerHandlers(websocket::Client& channel, const std::shared_ptr<SessionGate>& gate) {
  for (const MessageRoute& route : messageRoutes()) {
    auto handler = route.handler;
    // Every routed handler is entered through the gate, so the handlers themselves need no check
    // for a closed session. The member pointer is copied into the lambda, which outlives the loop.
    channel.RegisterHandler(std::string(route.type), [this, gate, handler](const websocket::WSMessage& msg) {
      SessionGate::Pass pass(*gate);
      if (pass) (this->*handler)(msg);
    });
  }
}

// Tells whether the user chose the upstream servers. An unset list, an empty one, or one holding
// just kDefaultUpstreamDNS counts as not chosen; two entries count as chosen even if one of them
// is the default.
bool Client::upstreamDNSStatic() const {
  std::shared_lock lock(tunnelConfigMu_);
  const auto& up = tunnelConfig_.UpstreamDNS;
  return up && !up->empty() && !(up->size() == 1 && (*up)[0] == kDefaultUpstreamDNS);
}

Status Client::initTunnelInfo(const std::string& clientID) {
  // Each session gets a new key pair, kept only in the session's parts. registration() derives the
  // public key from it again, so it matches the one given to the hole punch manager below.
  wg::crypto::Secret32 privateKey = wg::crypto::GeneratePrivateKey();

  auto port = util::FindAvailableUDPPort(49152, 65535);
  if (!port) return Wrapf(port.error(), "failed to find available UDP port");

  // One socket for both families where the host has IPv6, else IPv4 alone.
  auto conn = UDPConn::Listen(AddrPort{*IPAddr::Parse("::"), *port});
  // The second attempt uses the same port, so the log line and the socket agree whichever address
  // family was bound.
  if (!conn) conn = UDPConn::Listen(AddrPort{IPAddr::V4(0, 0, 0, 0), *port});
  if (!conn) return Wrapf(conn.error(), "failed to create UDP socket");

  // The reference New makes is the client's; each engine takes one of its own.
  auto sharedBind = bind::SharedBind::New(std::move(*conn));
  if (!sharedBind) return Wrapf(sharedBind.error(), "failed to create shared bind");
  logger::Info("Created shared UDP socket on port {} (refcount: {})", *port, (*sharedBind)->GetRefCount());

  std::string publicKey = Base64Encode(wg::crypto::PublicKey(privateKey));
  std::shared_ptr<HolePunchManager> holePunch;
  // Without a factory holePunch stays null, and onTokenUpdate then ignores the exit nodes a token
  // brings. The DNS list given here is a copy; later changes reach the manager through
  // onSystemDNSChanged.
  if (components_.newHolePunchManager) {
    HolePunchSettings settings;
    settings.sharedBind = *sharedBind;
    settings.clientID = clientID;
    settings.clientType = "client";
    settings.publicKey = publicKey;
    settings.publicDNS = publicDNSCopy();
    settings.sendInterval = 1s;
    settings.intervalMin = 1s;
    settings.intervalMax = 60s;
    settings.defaultIntervalMin = 1s;
    settings.defaultIntervalMax = 60s;
    holePunch = components_.newHolePunchManager(std::move(settings));
  }

  // Key, bind and manager are stored in one step after everything that can fail, so an error above
  // leaves none of them in the session.
  session_.With([&](SessionParts& parts) {
    parts.privateKey = privateKey;
    parts.sharedBind = *sharedBind;
    parts.holePunch = std::move(holePunch);
  });
  return {};
}

// ---- registration ----

nlohmann::json Client::metadataJson(const Metadata& m) const {
  // Starting from an object matters for an empty map: it is encoded as {} where a default json
  // value would give null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Collects the data from the session, the configuration and the metadata, taking each lock in turn
// and releasing it before the next, so no lock order arises here. Without a private key in the
// session the public key is left unset.
websocket::RegisterData Client::registration(const std::string& chainID) {
  websocket::RegisterData r;
  session_.With([&](const SessionParts& parts) {
    if (parts.privateKey) r.PublicKey = Base64Encode(wg::crypto::PublicKey(*parts.privateKey));
  });
  {
    std::shared_lock lock(tunnelConfigMu_);
    // With hole punching off there is only the relay, so the result is true whatever ForceRelay
    // says; with it on, ForceRelay decides.
    r.Relay = tunnelConfig_.Holepunch ? tunnelConfig_.ForceRelay : true;
    r.UserToken = tunnelConfig_.UserToken;
  }
  r.Version = clientConfig_.Version;
  r.ClientVersion = clientConfig_.Version;
  r.Agent = clientConfig_.Agent;
  r.ClientAgent = clientConfig_.Agent;
  {
    std::lock_guard lock(metaMu_);
    r.Fingerprint = websocket::Json(metadataJson(fingerprint_.value_or(Metadata{})));
    r.Postures = websocket::Json(metadataJson(postures_.value_or(Metadata{})));
  }
  r.ChainID = chainID;
  return r;
}

Status Client::onConnect(const ContextPtr& sessionCtx) {
  logger::Info("Websocket Connected");
  if (!tunnelRunning_) {
    logger::Debug("Tunnel is no longer running, skipping registration and connection status update");
    apiServer_->SetConnectionStatus(false);
    return {};
  }
  apiServer_->SetConnectionStatus(true);
  // The flag is tested again after the wait, because a stop may have come during it. Waiting on
  // the session's context ties the delay to the session.
  sessionCtx->WaitFor(kRegistrationDelay);
  if (!tunnelRunning_) {
    logger::Debug("Tunnel stopped during delay, skipping registration");
    return {};
  }
  auto ws = getWebsocket();
  if (!ws) return {};

  {
    std::lock_guard lock(registerMu_);
    // A reconnection while a registration is still being repeated needs no new one.
    if (stopRegister_ || stopPingRequest_) return {};
    // The ID, the request and its stop function are set under one lock. An answer handled on
    // another task takes the same lock, so it cannot see the new request without its ID or its
    // stop function.
    pendingPingChainId_ = websocket::generateChainId();
    logger::Debug("Requesting exit nodes from server for ping selection");
    stopPingRequest_ = ws->SendMessageInterval(std::string(msgtype::kPingRequest),
                                               websocket::Json{{"chainId", pendingPingChainId_}}, 3s, 10)
                           .stop;
  }

  // Sent at once and without ping results, marked BackwardsCompatible. The registration that
  // carries results follows from handleExitNodePing when the server answers the ping request, and
  // has a chain ID of its own.
  websocket::RegisterData data = registration(websocket::generateChainId());
  data.BackwardsCompatible = true;
  if (auto st = ws->SendMessage(msgtype::kRegister, websocket::EncodeData(data)); !st) {
    logger::Error("Failed to send registration message: {}", st.error());
  }
  // Runs in its own task, so the channel's callback does not wait for the embedding program.
  if (clientConfig_.OnRegistered) goAsync(clientConfig_.OnRegistered);
  return {};
}

void Client::handleExitNodePing(const websocket::WSMessage& msg) {
  logger::Debug("Received exit node ping request");
  std::function<void()> stopPing;
  {
    std::lock_guard lock(registerMu_);
    // Taken out under the lock but called after it, so the stop function never runs with
    // registerMu_ held. It happens before the message is decoded, so even an unreadable answer
    // ends the repeated request.
    stopPing = std::exchange(stopPingRequest_, nullptr);
  }
  if (stopPing) stopPing();
  if (!tunnelRunning_) {
    logger::Debug("Tunnel is no longer running, skipping exit node ping");
    return;
  }
  auto data = websocket::DecodeData<websocket::ExitNodeData>(msg.Data);
  if (!data) {
    logger::Error("Error unmarshaling exit node data: {}", data.error());
    return;
  }
  {
    std::lock_guard lock(registerMu_);
    // An answer is accepted once. With "a1" pending, the first "a1" matches and clears the pending
    // ID; a second "a1" is then compared with an empty string and dropped. An answer without an ID
    // skips the check.
    if (!data->ChainID.empty()) {
      if (data->ChainID != pendingPingChainId_) {
        logger::Debug("Discarding duplicate/stale client/ping/exitNodes (chainId={}, expected={})", data->ChainID,
                      pendingPingChainId_);
        return;
      }
      pendingPingChainId_.clear();
    }
  }
  if (data->ExitNodes.empty()) {
    logger::Info("No exit nodes provided");
    return;
  }

  auto results = components_.pingExitNodes ? components_.pingExitNodes(data->ExitNodes, "", false)
                                           : unmeasured(data->ExitNodes);
  websocket::RegisterData reg = registration(websocket::generateChainId());
  reg.PingResults = results;
  logger::Debug("Sending registration message to server with public key: {}, relay: {}, pingResults: {}",
                reg.PublicKey, reg.Relay, formatPingResults(results));
  auto ws = getWebsocket();
  if (!ws) return;
  // Starts repeating the registration until its stop function is called. While stopRegister_ is
  // set, onConnect sends no new ping request.
  auto sender = ws->SendMessageInterval(std::string(msgtype::kRegister), websocket::EncodeData(reg), 2s, 20);
  std::function<void()> previous;
  {
    std::lock_guard lock(registerMu_);
    // The new stop function replaces the old one under the lock, and the old sender is stopped
    // afterwards, outside it. At most one stop function is held, so a sender that was not stopped
    // here could no longer be reached.
    previous = std::exchange(stopRegister_, sender.stop);
  }
  if (previous) previous();
}

void Client::onTokenUpdate(const std::string& token, const std::vector<websocket::ExitNode>& exitNodes) {
  auto holePunch = getHolePunchManager();
  if (!tunnelRunning_ || !holePunch) {
    logger::Debug("Tunnel stopped or hole punch manager nil, ignoring token update");
    return;
  }
  holePunch->SetToken(token);
  logger::Debug("Got exit nodes for hole punching: {}", formatTokenExitNodes(exitNodes));
  std::vector<HolePunchExitNode> nodes;
  for (const auto& n : exitNodes) {
    // A relay port of 0 means that the server named none and becomes kDefaultRelayPort; any other
    // value is kept.
    nodes.push_back(HolePunchExitNode{n.Endpoint, n.RelayPort != 0 ? n.RelayPort : kDefaultRelayPort, n.PublicKey,
                                      n.SiteIds});
  }
  logger::Debug("Updated hole punch exit nodes: {}", formatHolePunchNodes(nodes));
  logger::Info("Starting hole punch for {} exit nodes", nodes.size());
  // A failure is only logged: the session goes on and the next token update tries again with its
  // own nodes.
  if (auto st = holePunch->StartMultipleExitNodes(nodes); !st) {
    logger::Warn("Failed to start hole punch: {}", st.error());
  }
}

void Client::onAuthError(int status, const std::string& message) {
  if (!tunnelRunning_) {
    logger::Debug("Tunnel stopped, ignoring auth error");
    return;
  }
  logger::Error("Authentication error (status {}): {}. Terminating tunnel.", status, message);
  // The API server learns of the termination and its cause before the stop begins, since the stop
  // may take a while.
  apiServer_->SetTerminated(true);
  apiServer_->SetClientError("AUTH_EXPIRED", message);
  // Stopping waits for the session whose channel is calling us: do it elsewhere.
  goAsync([this, status, message] {
    (void)StopTunnel();
    // Comes after StopTunnel has returned, so the program's callback does not run while this stop
    // is under way. It gets its own task so that triggerTerminatedOnce need not wait for it.
    if (clientConfig_.OnAuthError) {
      goAsync([this, status, message] { clientConfig_.OnAuthError(status, message); });
    }
    triggerTerminatedOnce();
  });
}

void Client::onSystemDNSChanged(const std::vector<std::string>& servers) {
  // An empty list is taken as no news, and the last known servers stay in use.
  if (servers.empty()) return;
  logger::Info("Applying system DNS: {}", gofmt::V(servers));
  // Read once, so the configuration and the DNS proxy below are treated alike within this call.
  bool isStatic = upstreamDNSStatic_.load();
  std::vector<std::string> configured;
  {
    std::unique_lock lock(tunnelConfigMu_);
    tunnelConfig_.PublicDNS = servers;
    if (!isStatic) tunnelConfig_.UpstreamDNS = servers;
    configured = tunnelConfig_.UpstreamDNS.value_or(std::vector<std::string>{});
  }
  // The configuration is written first and its lock released before these calls. A component the
  // session does not have at the moment is skipped.
  if (auto hp = getHolePunchManager()) hp->SetPublicDNS(servers);
  if (auto pm = getPeerManager()) pm->SetPublicDNS(servers);
  auto proxy = getDNSProxy();
  // The proxy's local servers follow the system in both cases; its upstream servers do so only
  // when the user chose none.
  if (proxy) proxy->SetLocalDNS(servers);
  if (isStatic) {
    logger::Debug("Not updating UpstreamDNS: statically configured to {}", gofmt::V(configured));
  } else if (proxy) {
    proxy->SetUpstreamDNS(servers);
  }
}

// ---- stop and restart ----

Status Client::StopTunnel() {
  std::lock_guard lock(tunnelMu_);
  stopTunnelLocked();
  return {};
}

// The caller must hold tunnelMu_. It must not run on a task that the session itself waits for,
// because it blocks until StartTunnel has left.
void Client::stopTunnelLocked() {
  logger::Info("Stopping tunnel process");
  if (tunnelRunning_) {
    // The flags go down before the cancel, so handlers that run during the wait see a stopped
    // tunnel and return early.
    registered_ = false;
    tunnelRunning_ = false;
    if (tunnelCancel_) {
      logger::Debug("Cancelling tunnel context");
      tunnelCancel_();
    }
    logger::Debug("Waiting for tunnel process to finish");
    // Waits for the Done of StartTunnel's guard. Closing earlier could take parts away from a
    // start that is still building them.
    tunnelWg_.Wait();
    logger::Debug("Tunnel process finished");
    closeLocked();
    apiServer_->SetConnectionStatus(false);
    apiServer_->SetRegistered(false);
    apiServer_->ClearPeerStatuses();
    network::ClearNetworkSettings();
    logger::Info("Tunnel process stopped");
  } else {
    logger::Debug("Tunnel not running, nothing to stop");
    // Repeated even when nothing runs, so the API never goes on reporting a connection after a
    // stop was asked for.
    apiServer_->SetConnectionStatus(false);
    apiServer_->SetRegistered(false);
  }
}

Status Client::RestartTunnel(const TunnelConfig& config) {
  std::lock_guard lock(tunnelMu_);
  if (tunnelRunning_) {
    logger::Info("Stopping existing tunnel before applying new credentials");
    stopTunnelLocked();
  }
  // StartTunnel takes tunnelMu_, which is held here, and then blocks for the whole session, so it
  // needs a task of its own. The configuration is copied because the caller's reference may be
  // gone by then. The return says nothing yet about the new session.
  goAsync([this, config = Clone(config)] { (void)StartTunnel(config); });
  return {};
}

}  // namespace norvan::client
