// The seam between a daemon run and the tunnel client, in a module of its own so that
// neither side includes the other: the daemon drives this interface, the tunnel client
// implements it, and only the program links the two. A run builds a ClientConfig and, when
// credentials are configured, a TunnelConfig from its configuration, and drives the client
// through this interface: create it (Init), start the local API, start a tunnel session,
// and at the end stop the tunnel and the API. The tunnel client module implements it and
// provides the factory that the program links in; a program built without one runs without
// a client and says so in its log.
//
// Threads: the run calls StartApi, StopTunnel and StopApi on its own thread and StartTunnel
// on a background thread; the callbacks in ClientConfig may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace norvan::tunnel_api {

// Daemon-wide settings, fixed for the life of the client.
struct ClientConfig {
  std::string LogLevel;
  std::string LogFilePath;
  int64_t LogMaxSize = 0;
  int64_t LogMaxBackups = 0;
  int64_t LogMaxAge = 0;
  bool LogCompress = false;
  bool EnableAPI = false;
  std::string HTTPAddr;
  bool HTTPAllowRemote = false;  // the API may listen beyond loopback
  std::string SocketPath;
  std::string Version;
  std::string Agent;
  Duration WakeUpDebounce{};
  bool SkipPermissionCheck = false;
  std::string PprofAddr;
  std::function<void()> OnRegistered;
  std::function<void()> OnConnected;
  std::function<void()> OnTerminated;
  std::function<void(int statusCode, const std::string& message)> OnAuthError;
  std::function<void(const std::string& code, const std::string& message)> OnClientError;
  std::function<void()> OnExit;
  std::string WatchdogExecutable;
  std::vector<std::string> WatchdogSubcommand;
  std::string WatchdogLogFile;
  // Where the client notes what its sessions change on the host, so that the next run can
  // undo what a crashed one left; empty: no journal.
  std::string HostJournalPath;
};

// The settings of one tunnel session.
struct TunnelConfig {
  std::string Endpoint;
  std::string ID;
  std::string Secret;
  std::string UserToken;
  int64_t MTU = 0;
  std::string DNS;
  std::optional<std::vector<std::string>> UpstreamDNS;
  std::optional<std::vector<std::string>> PublicDNS;
  std::string InterfaceName;
  std::optional<std::vector<std::string>> MatchDomains;
  bool Holepunch = false;
  bool ForceRelay = false;
  Duration PingIntervalDuration{};
  Duration PingTimeoutDuration{};
  uint32_t FileDescriptorTun = 0;
  uint32_t FileDescriptorUAPI = 0;
  bool EnableUAPI = false;
  bool OverrideDNS = false;
  bool TunnelDNS = false;
  bool NativeDNSManaged = false;
  std::optional<std::map<std::string, nlohmann::json>> InitialFingerprint;
  std::optional<std::map<std::string, nlohmann::json>> InitialPostures;
  bool DisableRelay = false;
  bool PreferLocalRoutes = false;
};

class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  // Errors: "failed to start API server: %w", "failed to stop API server: %w".
  virtual Status StartApi() = 0;
  virtual Status StopApi() = 0;
  // Runs a tunnel session's start; the run calls it on a background thread.
  virtual Status StartTunnel(const TunnelConfig& config) = 0;
  virtual Status StopTunnel() = 0;
};

// Init: creates the client for a daemon run, bound to the run's cancellation.
using ClientFactory =
    std::function<Result<std::unique_ptr<TunnelClient>>(const ContextPtr& ctx, const ClientConfig& config)>;

}  // namespace norvan::tunnel_api
