// The daemon's local control API: a small HTTP/1.1 server on a local socket (or a TCP
// address) through which the desktop application and command-line tools connect and
// disconnect the tunnel, hand over a user token, switch the power mode, read the status,
// diagnostics, routing rules and recent log lines. The API does no work of its own: every
// action is a callback into the tunnel client, set before Start.
//
// The API also holds the status model that the rest of the daemon updates through the
// setters below (connection state, client error, per-site peer status, exit node status).
//
// Threads: Start runs the server on one I/O thread plus a small pool of request threads;
// callbacks run on a request thread and may run concurrently with each other and with the
// setters. Stop closes the listener, cuts open connections and joins every thread; it must
// not be called from inside a callback.
// Locks: statusMu_ (reader/writer) guards the status model; setters hold it exclusively for
// their short change, /status and GetStatus shared while copying; it is never held while a
// callback runs. statusCacheMu_ guards the last encoded status and is taken before
// statusMu_. handlersMu_ guards the callbacks (copied out before each call); serverMu_
// serialises Start and Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "network/settings.h"

namespace norvan::api {

class HttpServer;
class Router;

// Limits of the HTTP server. The defaults suit the desktop application, which opens one
// short connection per request.
struct ServerLimits {
  std::size_t maxBodyBytes = 1 << 20;      // larger bodies get 413
  std::size_t maxHeaderBytes = 64 << 10;   // larger header blocks get 431
  int maxConnections = 64;                 // further clients wait in the listen queue
  // Connections one caller (a local user, a Windows account, a remote address) may hold at
  // once, so that no one can take every slot; further ones get 429 and are closed.
  int maxConnectionsPerCaller = 16;
  // TCP only: refuse a listen address beyond the loopback interface.
  bool loopbackOnly = false;
  Duration readTimeout = std::chrono::seconds(30);   // to receive a whole request
  Duration writeTimeout = std::chrono::seconds(30);  // to send a whole response
  int requestThreads = 8;                  // callbacks that may block at the same time
};

// Who may call what (see access.h for the rules).
struct AccessPolicy {
  // Besides root and the daemon's own user, members of this group may drive the daemon
  // through the local socket; empty means the operators' group that install creates
  // ("norvan"). Looked up at Start: a missing group leaves driving to root.
  std::string operatorsGroup = {};
  // The group's id, instead of the lookup.
  std::optional<uint32_t> operatorsGroupID = std::nullopt;
  // TCP: serve a listen address beyond loopback (--http-allow-remote). The API has no
  // authentication over TCP, so this is refused unless asked for, and warned about.
  bool allowRemote = false;
};

class API {
 public:
  using ConnectHandler = std::function<Status(const ConnectionRequest&)>;
  using MetadataChangeHandler = std::function<Status(const MetadataChangeRequest&)>;
  using ActionHandler = std::function<Status()>;
  using PowerModeHandler = std::function<Status(const PowerModeRequest&)>;
  using JITConnectHandler = std::function<Status(const JITConnectionRequest&)>;
  // Received and sent byte totals, in that order.
  using TrafficStatsHandler = std::function<std::pair<uint64_t, uint64_t>()>;
  // The context ends when the client goes away or the server stops.
  using DiagnoseHandler = std::function<Result<nlohmann::ordered_json>(const ContextPtr&)>;
  using RoutingRulesHandler = std::function<nlohmann::ordered_json()>;
  using UserTokenHandler = std::function<Status(const std::string&)>;

  // An API on a TCP address such as "127.0.0.1:9452". An address without a host (":9452")
  // listens on the loopback address only: the API has no authentication.
  static std::unique_ptr<API> NewAPI(std::string addr, const Clock& clock = SystemClock());
  // An API on the local socket `socketPath` ("norvan" -> /var/run/norvan.sock; a value with
  // a "/" is a path).
  static std::unique_ptr<API> NewAPISocket(std::string socketPath,
                                           const Clock& clock = SystemClock());
  // An API with neither; its Start fails.
  static std::unique_ptr<API> NewAPIStub(const Clock& clock = SystemClock());

  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  void SetHandlers(ConnectHandler onConnect, MetadataChangeHandler onMetadataChange,
                   ActionHandler onDisconnect, ActionHandler onExit, ActionHandler onRebind,
                   PowerModeHandler onPowerMode, JITConnectHandler onJITConnect);
  void SetTrafficStatsHandler(TrafficStatsHandler handler);
  void SetDiagnosticHandler(DiagnoseHandler handler);
  void SetRoutingRulesHandler(RoutingRulesHandler handler);
  void SetUserTokenHandler(UserTokenHandler handler);
  // Each takes effect at the next Start.
  void SetServerLimits(const ServerLimits& limits);
  void SetAccessPolicy(const AccessPolicy& policy);

  Status Start();
  Status Stop();
  // The address the server listens on ("127.0.0.1:40123" or the socket path); empty when
  // stopped. Useful when the configured port was 0.
  std::string ListenAddress() const;

  // Status setters.
  void SetConnectionStatus(bool connected);
  // True also clears the client error.
  void SetRegistered(bool registered);
  void SetClientError(std::string code, std::string message, bool terminal = false);
  void ClearClientError();
  // True also clears connected and registered.
  void SetTerminated(bool terminated);
  void ClearPeerStatuses();
  void SetVersion(std::string version);
  void SetAgent(std::string agent);
  void AddPeerStatus(int siteID, std::string name, bool connected, Duration rtt,
                     std::string endpoint, bool relayed, bool local);
  void UpdatePeerStatus(int siteID, bool connected, Duration rtt, std::string endpoint,
                        bool relayed, bool local);
  void RemovePeerStatus(int siteID);
  // Relayed true also clears local.
  void UpdatePeerRelayStatus(int siteID, std::string endpoint, bool relayed);
  // Local true also clears relayed.
  void UpdatePeerLocalStatus(int siteID, std::string endpoint, bool local);
  void UpdatePeerHolepunchStatus(int siteID, bool connected);
  void SetExitNodeStatus(bool connected, Duration rtt, std::string endpoint);
  void ClearExitNodeStatus();

  // The document that /status serves: traffic totals, interface settings, status model.
  StatusResponse GetStatus() const;
  // The encoded /status body. The part before the traffic counters is encoded again only
  // when the model or the interface settings changed since the last call.
  std::string StatusBody() const;

 private:
  friend class Router;

  API(std::string addr, std::string socketPath, const Clock& clock);

  // A site's entry, created with only its id when missing.
  PeerStatus& peerLocked(int siteID);
  void copyModelLocked(StatusResponse& s) const;
  std::pair<uint64_t, uint64_t> trafficStats() const;
  // For /connect: connected and not terminated.
  bool connectBlocked() const;
  // After a successful /disconnect: not connected, registered or terminated, no error.
  void resetConnectionState();

  struct Handlers {
    ConnectHandler onConnect;
    MetadataChangeHandler onMetadataChange;
    ActionHandler onDisconnect;
    ActionHandler onExit;
    ActionHandler onRebind;
    PowerModeHandler onPowerMode;
    JITConnectHandler onJITConnect;
    TrafficStatsHandler onTrafficStats;
    DiagnoseHandler onDiagnose;
    RoutingRulesHandler onRoutingRules;
    UserTokenHandler onUserTokenChange;
  };
  Handlers handlers() const;

  const std::string addr_;
  const std::string socketPath_;
  const Clock& clock_;

  mutable std::mutex handlersMu_;
  Handlers handlers_;

  mutable std::shared_mutex statusMu_;
  std::map<int, PeerStatus> peerStatuses_;
  std::optional<ExitNodeStatus> exitNodeStatus_;
  bool isConnected_ = false;
  bool isRegistered_ = false;
  bool isTerminated_ = false;
  std::optional<ClientError> clientError_;
  std::string version_;
  std::string agent_;
  uint64_t statusVersion_ = 0;  // bumped by every change of the model

  // Taken before statusMu_, never after it.
  mutable std::mutex statusCacheMu_;
  mutable struct {
    uint64_t version = UINT64_MAX;
    network::NetworkSettings settings;
    std::string head;
  } statusCache_;

  mutable std::mutex serverMu_;
  ServerLimits limits_;
  AccessPolicy policy_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace norvan::api
