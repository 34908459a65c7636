// The tunnel client: the daemon's central object. One per daemon run, created by Init; it
// owns the local API (which outlives tunnel sessions), the state that outlives sessions (power
// mode, device metadata, the current TunnelConfig with the user token) and the current
// tunnel session (`Session`, session.h): the control channel, the session key and shared UDP
// socket, and, once the server's connect message has been handled, the tunnel interface,
// the middle device, the WireGuard engine with its configuration socket, the DNS proxy and
// the peer manager.
//
// A session is started by StartTunnel (on a background task: it returns when the session
// ends), which registers with the server; the server's messages are applied by the
// handlers on the control channel's read task (connect handling, peer messages, sync).
// StopTunnel cancels the session and releases everything through closeLocked, which stops
// the client's repeated requests and then closes the session in its fixed order.
//
// Threads: the API's request threads (callbacks), the control channel's tasks (handlers,
// onConnect, token and auth callbacks), the session task, the wake-up timer, and short
// background tasks for notifications and for stops that a handler asks for; all counted
// and waited for by the destructor.
//
// Locks, each guarding its own group; none is held while calling into another component
// except where noted. A function whose name ends in Locked expects the lock its comment
// names to be held by the caller.
//  - tunnelMu_: serialises StartTunnel's start, StopTunnel and RestartTunnel (held while a
//    stop waits for the session task and runs closeLocked);
//  - the session's own lock (session.h): the handles of the session's parts, held only to
//    read or swap one; the handlers never take tunnelMu_, so a stop can wait for a handler
//    in progress;
//  - tunnelConfigMu_ (reader/writer): the current TunnelConfig;
//  - the exit node connection's own lock: the connected exit node;
//  - powerModeMu_: the power mode and wake-up timer, held across a whole mode change;
//  - metaMu_: the device metadata;
//  - peerSendMu_: the chain maps, held while repeated sends are started or stopped (a
//    sender's end is reported on the control channel's sender task, which takes it);
//  - registerMu_: the registration and exit-node ping request senders.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "base/task_group.h"
#include "base/waitgroup.h"
#include "client/components.h"
#include "client/diagnose.h"
#include "client/session.h"
#include "client/site_status.h"
#include "exitnode/connection.h"
#include "tunnel_api/tunnel_client.h"
#include "websocket/messages.h"
#include "wireguard/crypto/secret.h"

namespace norvan::api {
class API;
struct ConnectionRequest;
}  // namespace norvan::api
namespace norvan::logger {
class RotatingFileWriter;
}
namespace norvan::peers {
class PeerManager;
}
namespace norvan::websocket {
class Client;
}

namespace norvan::client {

class ProfilingServer;

// The power mode of the API: the daemon starts in neither; "normal" comes only after a
// wake-up has waited out its debounce.
enum class PowerMode { kUnset, kNormal, kLow };

using ClientConfig = tunnel_api::ClientConfig;
using TunnelConfig = tunnel_api::TunnelConfig;
// Device metadata as the API hands it over: members of any JSON value.
using Metadata = std::map<std::string, nlohmann::json>;

// A deep copy: lists element by element, metadata maps recursively (an absent list or map
// stays absent). Values in C++ copy deeply already; this names the operation.
TunnelConfig Clone(const TunnelConfig& config);

// %+v of the configuration, with Secret and UserToken replaced by "***REDACTED***".
std::string FormatTunnelConfig(const TunnelConfig& config);

// The TunnelConfig of a connection request of the local API.
TunnelConfig TunnelConfigFromRequest(const api::ConnectionRequest& request);

namespace testing {
struct ClientAccess;
}

class Client final : public tunnel_api::TunnelClient {
 public:
  static constexpr Duration kDefaultWakeUpDebounce = std::chrono::seconds(3);
  static constexpr Duration kLowPowerInterval = std::chrono::minutes(10);
  static constexpr int kNormalKeepaliveSeconds = 5;
  static constexpr Duration kControlPingInterval = std::chrono::seconds(30);
  static constexpr Duration kRegistrationDelay = std::chrono::milliseconds(500);
  // JIT requests of the local API in flight at once, over all sites and resources.
  static constexpr std::size_t kMaxPendingJITRequests = 64;

  // Sets up logging, checks the permission to create the tunnel interface (unless skipped;
  // a failure ends the process) and creates the local API with its callbacks.
  static Result<std::unique_ptr<Client>> Init(const ContextPtr& ctx, ClientConfig config,
                                              ClientComponents components = BuiltinComponents());
  // Stops a running session and waits for the client's background tasks.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Errors: "failed to start API server: %w", "failed to stop API server: %w".
  Status StartApi() override;
  Status StopApi() override;

  // Runs a whole session on the calling task and returns when it ends.
  Status StartTunnel(const TunnelConfig& config) override;
  Status StopTunnel() override;
  // Stops a running session and starts a new one on a background task; returns at once.
  Status RestartTunnel(const TunnelConfig& config);

  // Received and sent byte totals over all peers.
  std::pair<uint64_t, uint64_t> GetTrafficStats();
  void SetFingerprint(Metadata fingerprint);
  void SetPostures(Metadata postures);
  void SetUserToken(const std::string& token);
  // "normal" or "low". Error: "invalid power mode: %s (must be 'normal' or 'low')".
  Status SetPowerMode(const std::string& mode);
  // A new UDP socket for the shared bind (after a network change).
  Status RebindSocket();
  TunnelConfig GetTunnelConfig() const;

  // The five checks of the network diagnosis, one after another (diagnose.cpp).
  DiagnosticReport RunDiagnostics(const ContextPtr& ctx);
  RoutingRulesReport GetRoutingRules();

  api::API& API() { return *apiServer_; }
  bool TunnelRunning() const { return tunnelRunning_.load(); }
  bool Registered() const { return registered_.load(); }

 private:
  friend struct testing::ClientAccess;

  Client(ContextPtr ctx, ClientConfig config, ClientComponents components, std::unique_ptr<api::API> api,
         std::shared_ptr<logger::RotatingFileWriter> logFile);

  // ---- tasks ----
  // Runs fn on a counted background task; a task that cannot start is logged.
  void goAsync(std::function<void()> fn);

  // ---- lifecycle (client.cpp) ----
  void registerAPICallbacks();
  void triggerTerminatedOnce();
  void startDNSWatchdog();
  std::shared_ptr<peers::PeerManager> getPeerManager() const;
  std::shared_ptr<websocket::Client> getWebsocket() const;
  std::shared_ptr<HolePunchManager> getHolePunchManager() const;
  std::shared_ptr<dns::DNSProxy> getDNSProxy() const;
  // The stops of the repeated registration and exit node ping request, taken out of their
  // fields (registerMu_).
  std::pair<std::function<void()>, std::function<void()>> takeRegistrationSenders();
  void stopRegistrationSenders();
  void stopChainSenders();
  // Releases the session in its fixed order (see session.h) and what the client keeps for
  // it; safe when nothing runs (a second call finds no parts to release). Needs tunnelMu_.
  void closeLocked();

  // ---- network changes under the tunnel (link_changes.cpp) ----
  // Starts the link monitor of the session (the tunnel interface left out of it).
  void startLinkMonitor(const std::string& interfaceName);
  // A burst of changes: the same steps as a rebind request of the API, then the paths
  // are tested again at once (except in low power mode).
  void onNetworkChange(const std::string& causes);
  void wakeUp(uint64_t generation);

  // ---- session start and stop (tunnel.cpp) ----
  // StartTunnel's steps, in order. claimSession marks the session running and installs its
  // parts' first handles under tunnelMu_ (none: another session runs, or the client ends).
  std::optional<CancelableContext> claimSession(const TunnelConfig& config, const std::shared_ptr<SessionGate>& gate);
  // A start that did not reach the server: the session's state reset, if tunnelMu_ is free.
  void abandonSessionStart();
  void applySessionSettings(const TunnelConfig& config);
  void startDNSMonitor(const ContextPtr& sessionCtx);
  void fillDNSDefaults();
  void seedMetadata(const TunnelConfig& config);
  std::shared_ptr<websocket::Client> openControlChannel(const TunnelConfig& config);
  void wireControlChannel(websocket::Client& channel, const std::shared_ptr<SessionGate>& gate,
                          const ContextPtr& sessionCtx);
  void stopTunnelLocked();
  Status initTunnelInfo(const std::string& clientID);
  // The server's messages a session handles, each type with its handler.
  using MessageHandler = void (Client::*)(const websocket::WSMessage&);
  struct MessageRoute {
    std::string_view type;
    MessageHandler handler;
  };
  static std::span<const MessageRoute> messageRoutes();
  // Registers every route on the channel, each handler run inside the session's gate.
  void registerHandlers(websocket::Client& channel, const std::shared_ptr<SessionGate>& gate);
  Status onConnect(const ContextPtr& sessionCtx);
  void onTokenUpdate(const std::string& token, const std::vector<websocket::ExitNode>& exitNodes);
  void onAuthError(int status, const std::string& message);
  void onSystemDNSChanged(const std::vector<std::string>& servers);
  void handleExitNodePing(const websocket::WSMessage& msg);
  websocket::RegisterData registration(const std::string& chainID);
  nlohmann::json metadataJson(const Metadata& m) const;
  bool upstreamDNSStatic() const;
  std::atomic<bool> upstreamDNSStatic_{false};  // the session's UpstreamDNS was configured

  // ---- diagnostics (diagnose.cpp) ----
  DiagnosticItem checkInterface(const std::string& name);
  DiagnosticItem checkPeers();
  DiagnosticItem checkDNS();

  // ---- connect handling (connect.cpp) ----
  // client/wg/connect: the steps below in order; a step that returns false ends it.
  void handleConnect(const websocket::WSMessage& msg);
  struct ConnectBuild;
  void closePreviousEngine();
  // The TUN device (by name or from the handed-in handle), up, inside a middle device.
  bool openTunnelDevice(ConnectBuild& build);
  // The engine on the middle device and the session's shared bind.
  bool createEngine(ConnectBuild& build);
  // The engine's configuration socket (EnableUAPI).
  bool startConfigSocket(const ConnectBuild& build);
  void configureEngine(const ConnectBuild& build);
  void recordTunnelAddress(ConnectBuild& build);
  void createDNSProxy(ConnectBuild& build);
  void configureInterface(const ConnectBuild& build);
  // The peer manager with the answer's sites, started.
  void startPeerManager(ConnectBuild& build);
  // The DNS proxy started, and the system's DNS pointed at it (OverrideDNS).
  void startDNS(const ConnectBuild& build);
  void connectAnsweredExitNode(const websocket::WgData& data);
  void markConnected();
  void handleClientError(const websocket::WSMessage& msg);
  void handleTerminate(const websocket::WSMessage& msg);
  void requestSiteForDNS(int siteID);

  // ---- peer messages and sync (peer.cpp, sync.cpp) ----
  void handleWgPeerAdd(const websocket::WSMessage& msg);
  void handleWgPeerRemove(const websocket::WSMessage& msg);
  void handleWgPeerUpdate(const websocket::WSMessage& msg);
  void handleWgPeerRelay(const websocket::WSMessage& msg);
  void handleWgPeerUnrelay(const websocket::WSMessage& msg);
  void handleWgPeerLocal(const websocket::WSMessage& msg);
  void handleWgPeerUnlocal(const websocket::WSMessage& msg);
  void handleWgPeerAddData(const websocket::WSMessage& msg);
  void handleWgPeerRemoveData(const websocket::WSMessage& msg);
  void handleWgPeerUpdateData(const websocket::WSMessage& msg);
  void handleWgPeerHolepunchAddSite(const websocket::WSMessage& msg);
  void handleCancelChain(const websocket::WSMessage& msg);
  void handleSync(const websocket::WSMessage& msg);
  void syncExitNodes(const std::vector<websocket::SyncExitNode>& exitNodes);

  // ---- the exit node connection (exitnode.cpp) ----
  // Errors: "tunnel not running" and those of exitnode::Connection::Connect.
  Status connectExitNode(const websocket::ExitNodeConfig& config);
  Status disconnectExitNode();
  // The sync's exit node: connected when given with connect set, else disconnected.
  void syncExitNodeConnection(const std::optional<websocket::ExitNodeConfig>& exitNode);
  void handleExitNodeConnect(const websocket::WSMessage& msg);
  void handleExitNodeDisconnect(const websocket::WSMessage& msg);
  void handleExitNodeUpdateData(const websocket::WSMessage& msg);
  // The session's resources as the exit node connection uses them.
  exitnode::Session exitNodeSession();
  // Starts the repeated client/wg/server/peer/add for a site and files it under the chain.
  void startServerPeerAddLocked(int64_t siteID, const std::string& chainID);

  // ---- repeated chain requests (chains.cpp) ----
  // A repeated request filed under its chain id: in stopPeerInits_ (client/wg/server/peer/init)
  // or stopPeerSends_ (client/wg/server/peer/add). An entry goes when its sender ends, so the
  // maps hold only senders still running.
  struct ChainSender {
    uint64_t id = 0;  // tells a restarted sender of the same chain from the one it replaced
    std::function<void()> stop;
  };
  using ChainSenders = std::map<std::string, ChainSender>;
  // Starts `type` with `data` every 2 s, at most 10 times, and files it in `book` under the
  // chain (replacing an entry there). Without a control channel nothing is started or filed.
  void startChainSenderLocked(ChainSenders& book, std::string_view type, nlohmann::json data,
                              const std::string& chainID);
  void forgetEndedSender(ChainSenders& book, const std::string& chainID, uint64_t id);
  // Stops and removes the init request of a chain; false when there was none.
  bool endPeerInitLocked(const std::string& chainID);
  // The local API's JIT request: at most one repeated request per site or resource.
  Status requestJITConnect(const std::string& site, const std::string& resource);
  std::vector<std::string> publicDNSCopy() const;

  // ---- daemon-wide state ----
  const ContextPtr ctx_;
  const ClientConfig clientConfig_;
  const ClientComponents components_;
  std::unique_ptr<api::API> apiServer_;
  // The peer manager's and the path monitor's reports, into apiServer_'s status model.
  ApiSiteStatus siteStatus_;
  std::shared_ptr<logger::RotatingFileWriter> logFile_;
  std::unique_ptr<ProfilingServer> pprof_;
  TaskGroup tasks_;

  std::mutex tunnelMu_;
  std::atomic<bool> tunnelRunning_{false};
  std::atomic<bool> registered_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> shuttingDown_{false};  // the destructor runs: no new session
  std::function<void()> tunnelCancel_;  // tunnelMu_
  WaitGroup tunnelWg_;

  // The current session's parts (with their own lock): see session.h.
  Session session_;

  // The connected exit node, with its own lock (held across a whole connect or removal).
  exitnode::Connection exitNode_;

  std::mutex powerModeMu_;
  PowerMode currentPowerMode_ = PowerMode::kUnset;
  std::optional<AfterFuncHandle> wakeUpTimer_;
  uint64_t wakeUpGeneration_ = 0;  // a fired timer acts only if still the current one
  Duration wakeUpDebounce_{};

  mutable std::shared_mutex tunnelConfigMu_;
  TunnelConfig tunnelConfig_;

  std::mutex metaMu_;
  std::optional<Metadata> fingerprint_;
  std::optional<Metadata> postures_;

  std::mutex peerSendMu_;
  ChainSenders stopPeerSends_;
  ChainSenders stopPeerInits_;
  std::map<int64_t, std::string> jitPendingSites_;
  // The API's JIT requests in flight: "site:<id>" or "resource:<id>" -> chain id.
  std::map<std::string, std::string> jitPendingRequests_;
  uint64_t lastChainSenderId_ = 0;

  std::mutex registerMu_;
  std::function<void()> stopRegister_;
  std::function<void()> stopPingRequest_;
  std::string pendingPingChainId_;

  bool dnsWatchdogStarted_ = false;  // never on this platform
};

// The factory the daemon's run uses.
tunnel_api::ClientFactory NewClientFactory(ClientComponents components = BuiltinComponents());

}  // namespace norvan::client
