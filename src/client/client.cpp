// The client's life outside a session: creation, the local API's callbacks, the fixed-order
// teardown of a session's resources, and the operations the API exposes besides connecting
// (traffic counters, metadata, user token, power mode, socket rebind).
#include "client/client.h"

#include <thread>

#include "api/api.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/udp_conn.h"
#include "bind/shared_bind.h"
#include "client/pprof.h"
#include "client/session_gate.h"
#include "device/middle_device.h"
#include "device/permissions.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"
#include "logger/rotating_writer.h"
#include "network/host_journal.h"
#include "network/settings.h"
#include "peers/manager.h"
#include "platform/paths.h"
#include "tun/device.h"
#include "util/defaults.h"
#include "util/util.h"
#include "websocket/client.h"
#include "wireguard/device/device.h"
#include "wireguard/uapi/uapi.h"

namespace norvan::client {

using namespace std::chrono_literals;

// The by-value return makes the copy; callers holding tunnelConfigMu_ get a value they can use
// after the lock is gone.
TunnelConfig Clone(const TunnelConfig& config) { return config; }

namespace {

// Writes the entries as "map[key:value key:value]" in key order, since Metadata is a std::map.
// Absent metadata and an empty map both come out as "map[]".
std::string formatMetadata(const std::optional<Metadata>& m) {
  if (!m) return "map[]";
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : *m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + websocket::GoValue(websocket::Json(v));
  }
  return out + "]";
}

// An absent list prints as "[]", so the text does not show whether the list was configured.
std::string formatList(const std::optional<std::vector<std::string>>& l) {
  return l ? gofmt::V(*l) : std::string("[]");
}

// A duration text of the API, or the default with the warning.
Duration parsePing(const std::string& text, Duration fallback, std::string_view warning) {
  if (text.empty()) return fallback;
  auto d = gofmt::ParseDuration(text);
  if (!d) {
    // The warning is a format string picked at run time, so the compiler does not check it against
    // its argument. A new warning text needs one placeholder for the rejected value.
    logger::Get().Log(logger::LogLevel::Warn, fmt::format(fmt::runtime(warning), logger::Clip(text)));
    return fallback;
  }
  return *d;
}

// The match is exact and case-sensitive: "Low" gives nullopt. PowerMode::kUnset is never returned,
// so a request cannot put the client back into its starting state.
std::optional<PowerMode> parsePowerMode(std::string_view mode) {
  if (mode == "normal") return PowerMode::kNormal;
  if (mode == "low") return PowerMode::kLow;
  return std::nullopt;
}

// Null, an array or a plain value gives nullopt, while an empty object gives an empty map. Callers
// rely on the difference: nullopt means nothing was sent, an empty map is a real value that
// replaces the old one.
std::optional<Metadata> metadataFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Metadata m;
  for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value();
  return m;
}

}  // namespace

// An empty secret or token is printed as empty and not as redacted, so the text still shows
// whether one was set. A new sensitive field needs the same treatment here.
std::string FormatTunnelConfig(const TunnelConfig& c) {
  std::string redacted(logger::kRedacted);
  return gofmt::GoRecord()
      .Field("Endpoint", c.Endpoint)
      .Field("ID", c.ID)
      .Field("Secret", c.Secret.empty() ? std::string() : redacted)
      .Field("UserToken", c.UserToken.empty() ? std::string() : redacted)
      .Field("MTU", c.MTU)
      .Field("DNS", c.DNS)
      .Field("UpstreamDNS", formatList(c.UpstreamDNS))
      .Field("PublicDNS", formatList(c.PublicDNS))
      .Field("InterfaceName", c.InterfaceName)
      .Field("MatchDomains", formatList(c.MatchDomains))
      .Field("Holepunch", c.Holepunch)
      .Field("ForceRelay", c.ForceRelay)
      .Field("PingIntervalDuration", c.PingIntervalDuration)
      .Field("PingTimeoutDuration", c.PingTimeoutDuration)
      .Field("FileDescriptorTun", c.FileDescriptorTun)
      .Field("FileDescriptorUAPI", c.FileDescriptorUAPI)
      .Field("EnableUAPI", c.EnableUAPI)
      .Field("OverrideDNS", c.OverrideDNS)
      .Field("TunnelDNS", c.TunnelDNS)
      .Field("NativeDNSManaged", c.NativeDNSManaged)
      .Field("InitialFingerprint", formatMetadata(c.InitialFingerprint))
      .Field("InitialPostures", formatMetadata(c.InitialPostures))
      .Field("DisableRelay", c.DisableRelay)
      .Field("PreferLocalRoutes", c.PreferLocalRoutes)
      .Str();
}

// Turns a request into a full configuration: empty or zero fields get the API's defaults, and
// fields the request does not carry keep those of TunnelConfig. It does not check the credentials;
// onConnect does that on the result.
TunnelConfig TunnelConfigFromRequest(const api::ConnectionRequest& r) {
  TunnelConfig c;
  c.Endpoint = r.Endpoint;
  c.ID = r.ID;
  c.Secret = r.Secret;
  c.UserToken = r.UserToken;
  // An empty list leaves the optional absent, so no match domains and an empty list mean the same
  // to the rest of the client.
  if (!r.MatchDomains.empty()) c.MatchDomains = r.MatchDomains;
  // The API's default MTU is the interface's usual one, not the smaller daemon default.
  c.MTU = r.MTU != 0 ? r.MTU : 1420;
  c.DNS = r.DNS.empty() ? std::string(kDefaultDNS) : r.DNS;
  c.UpstreamDNS = r.UpstreamDNS.empty() ? std::vector<std::string>{std::string(kDefaultUpstreamDNS)} : r.UpstreamDNS;
  c.InterfaceName = r.InterfaceName.empty() ? std::string(kDefaultInterfaceName) : r.InterfaceName;
  c.ForceRelay = r.ForceRelay;
  // Hole punching and forced relaying exclude each other, so one request field decides both.
  c.Holepunch = !r.ForceRelay;
  // An interval that cannot be parsed does not reject the request: it costs a warning and falls
  // back to 3 s. An empty text falls back silently.
  c.PingIntervalDuration =
      parsePing(r.PingInterval, 3s, "Invalid PING_INTERVAL value: {}, using default 3 seconds");
  c.PingTimeoutDuration = parsePing(r.PingTimeout, 5s, "Invalid PING_TIMEOUT value: {}, using default 5 seconds");
  c.InitialFingerprint = metadataFrom(r.Fingerprint);
  c.InitialPostures = metadataFrom(r.Postures);
  return c;
}

// ---- creation ----

Result<std::unique_ptr<Client>> Client::Init(const ContextPtr& ctx, ClientConfig config,
                                             ClientComponents components) {
  // Set before anything else, so the messages of the steps below already follow the configured
  // level.
  logger::SetLevel(util::ParseLogLevel(config.LogLevel));

  std::unique_ptr<ProfilingServer> pprof;
  if (!config.PprofAddr.empty()) {
    logger::Info("Starting pprof server on {}", config.PprofAddr);
    auto server = ProfilingServer::Listen(config.PprofAddr);
    // Profiling is optional: if the address cannot be opened, the error is logged, pprof stays
    // null and Init goes on.
    if (!server) {
      logger::Error("Failed to start pprof server: {}", server.error());
    } else {
      pprof = std::move(*server);
    }
  }

  std::shared_ptr<logger::RotatingFileWriter> logFile;
  if (!config.LogFilePath.empty()) {
    logger::RotationOptions options;
    options.path = config.LogFilePath;
    // LogMaxSize counts units of 1024 * 1024 bytes. Zero or a negative value selects 10, which
    // gives 10485760 bytes; the backup count and age fall back to 3 and 7 in the same way.
    options.maxBytes = (config.LogMaxSize > 0 ? config.LogMaxSize : 10) * 1024 * 1024;
    options.maxBackups = static_cast<int>(config.LogMaxBackups > 0 ? config.LogMaxBackups : 3);
    options.maxAgeDays = static_cast<int>(config.LogMaxAge > 0 ? config.LogMaxAge : 7);
    options.compress = config.LogCompress;
    logFile = logger::RotatingFileWriter::Open(options);
    // Log lines go to both stdout and the file from here on. StopApi undoes this before it closes
    // the file.
    logger::SetOutput(std::make_shared<logger::MultiWriter>(std::vector<logger::WriterPtr>{logger::StdoutWriter(), logFile}));
  }

  // Zero stands for "not set", so a caller cannot turn the debounce off with it. This must happen
  // before config is moved into the client, where it is const.
  if (config.WakeUpDebounce == Duration::zero()) config.WakeUpDebounce = kDefaultWakeUpDebounce;

  // Before any session: what a run that died left on the host goes first.
  if (!config.HostJournalPath.empty()) {
    auto left = network::OpenHostJournal(config.HostJournalPath);
    // An unusable journal does not stop the start; this run then merely has no record of its host
    // changes.
    if (!left) {
      logger::Warn("Changes to the host are not journalled in this run: {}", left.error());
    } else if (!left->Empty()) {
      logger::Warn("The previous run ended without cleaning up; removing what it left on the host");
      network::RepairHost(*left);
    }
  }

  if (!config.SkipPermissionCheck) {
    logger::Debug("Checking permissions for native interface");
    if (auto st = device::CheckNativeInterfacePermissions(); !st) {
      logger::Fatal("Insufficient permissions to create native TUN interface: {}", st.error());
    }
  }

  std::unique_ptr<api::API> apiServer;
  // The TCP address wins when a socket path is set too. With neither, a stub takes the server's
  // place, so later code can use apiServer_ without a null test.
  if (!config.HTTPAddr.empty()) {
    apiServer = api::API::NewAPI(config.HTTPAddr);
  } else if (!config.SocketPath.empty()) {
    apiServer = api::API::NewAPISocket(config.SocketPath);
  } else {
    apiServer = api::API::NewAPIStub();
  }
  api::AccessPolicy access;
  access.allowRemote = config.HTTPAllowRemote;
  // The policy, version and agent are set before the server is started, as Init leaves that to
  // StartApi.
  apiServer->SetAccessPolicy(access);
  apiServer->SetVersion(config.Version);
  apiServer->SetAgent(config.Agent);

  // The constructor is private, hence new instead of make_unique. config, components and apiServer
  // are moved from here and must not be used below.
  std::unique_ptr<Client> client(
      new Client(ctx, std::move(config), std::move(components), std::move(apiServer), std::move(logFile)));
  client->pprof_ = std::move(pprof);
  // The callbacks capture the client's address, so they can be registered only once the object
  // exists, and must be in place before StartApi lets requests in.
  client->registerAPICallbacks();
  return client;
}

// Members are initialised in the order client.h declares them. siteStatus_ needs apiServer_ before
// it, and wakeUpDebounce_ reads clientConfig_ because the config parameter has been moved from by
// then; keep that order when moving fields.
Client::Client(ContextPtr ctx, ClientConfig config, ClientComponents components, std::unique_ptr<api::API> api,
               std::shared_ptr<logger::RotatingFileWriter> logFile)
    : ctx_(std::move(ctx)),
      clientConfig_(std::move(config)),
      components_(std::move(components)),
      apiServer_(std::move(api)),
      siteStatus_(*apiServer_),
      logFile_(std::move(logFile)),
      wakeUpDebounce_(clientConfig_.WakeUpDebounce) {}

// Ends the work in stages: refuse new sessions, stop the current one, cancel the wake-up, wait for
// the background tasks, then release what is left. Each stage removes a source of work for the
// next, so the order matters.
Client::~Client() {
  shuttingDown_ = true;
  (void)StopTunnel();
  {
    // The lock is dropped before the wait below: a wakeUp task takes powerModeMu_ too, and waiting
    // for it with the lock held would deadlock.
    std::lock_guard lock(powerModeMu_);
    if (wakeUpTimer_) wakeUpTimer_->Stop();
    wakeUpTimer_.reset();
    // Stopping the timer does not reach a wakeUp task already queued by it; the new generation
    // makes that task return without reconnecting.
    ++wakeUpGeneration_;
  }
  // Closed before the wait, so that the set of tasks being waited for cannot keep growing.
  tasks_.Close();
  tasks_.Wait();
  // A start that raced the stop above has been refused; whatever it left is released here.
  std::lock_guard lock(tunnelMu_);
  // closeLocked requires tunnelMu_, and it may be running for a second time here, after
  // StopTunnel.
  closeLocked();
  if (pprof_) pprof_->Stop();
}

// The caller is not told when the task cannot start; the log line is the sole trace. Do not use it
// for work whose result the caller depends on.
void Client::goAsync(std::function<void()> fn) {
  if (auto st = tasks_.Go(std::move(fn)); !st) logger::Error("Failed to start background task: {}", st.error());
}

// ---- the local API ----

Status Client::StartApi() {
  if (auto st = apiServer_->Start(); !st) return Wrapf(st.error(), "failed to start API server");
  return {};
}

Status Client::StopApi() {
  if (auto st = apiServer_->Stop(); !st) return Wrapf(st.error(), "failed to stop API server");
  if (logFile_) {
    // The logger must let go of the file before it is closed, or later messages would go to a
    // closed writer. Logging goes on to stdout alone.
    logger::SetOutput(logger::StdoutWriter());
    logFile_->Close();
  }
  return {};
}

// Connects the API's requests to the client's operations. The handlers hold a raw pointer to the
// client, so they must not be called after it is destroyed.
void Client::registerAPICallbacks() {
  auto onConnect = [this](const api::ConnectionRequest& req) -> Status {
    logger::Info("Received connection request via HTTP: id={}, endpoint={}", logger::Clip(req.ID),
                 logger::Clip(req.Endpoint));
    TunnelConfig config = TunnelConfigFromRequest(req);
    // All three values are needed to register with a server; when one is empty, no restart is
    // queued and a running tunnel is left as it is.
    if (!config.ID.empty() && !config.Secret.empty() && !config.Endpoint.empty()) {
      logger::Info("Starting tunnel with new credentials");
      // Restarting can wait for the old session to stop, so it runs as a task and the request is
      // answered at once. A failed restart therefore shows up in the log and not in the reply.
      goAsync([this, config = std::move(config)] {
        if (auto st = RestartTunnel(config); !st) {
          logger::Error("Failed to restart tunnel with new credentials: {}", st.error());
        }
      });
    }
    return {};
  };
  auto onMetadataChange = [this](const api::MetadataChangeRequest& req) -> Status {
    logger::Info("Received change metadata request via API");
    // The two parts are independent: a request with just a fingerprint leaves the stored postures
    // untouched, and the other way round.
    if (auto fp = metadataFrom(req.Fingerprint)) SetFingerprint(std::move(*fp));
    if (auto p = metadataFrom(req.Postures)) SetPostures(std::move(*p));
    return {};
  };
  auto onDisconnect = [this]() -> Status {
    logger::Info("Processing disconnect request via API");
    return StopTunnel();
  };
  auto onExit = [this]() -> Status {
    logger::Info("Processing shutdown request via API");
    (void)StopTunnel();
    if (clientConfig_.OnExit) clientConfig_.OnExit();
    return {};
  };
  auto onRebind = [this]() -> Status {
    logger::Info("Processing rebind request via API");
    return RebindSocket();
  };
  auto onPowerMode = [this](const api::PowerModeRequest& req) -> Status {
    logger::Info("Processing power mode change request via API: mode={}", req.Mode);
    return SetPowerMode(req.Mode);
  };
  auto onJITConnect = [this](const api::JITConnectionRequest& req) -> Status {
    logger::Info("Processing JIT connect request via API: site={} resource={}", req.Site, req.Resource);
    return requestJITConnect(req.Site, req.Resource);
  };
  apiServer_->SetHandlers(onConnect, onMetadataChange, onDisconnect, onExit, onRebind, onPowerMode, onJITConnect);
  apiServer_->SetTrafficStatsHandler([this] { return GetTrafficStats(); });
  apiServer_->SetUserTokenHandler([this](const std::string& token) -> Status {
    SetUserToken(token);
    return {};
  });
  apiServer_->SetDiagnosticHandler([this](const ContextPtr& ctx) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json(RunDiagnostics(ctx));
  });
  apiServer_->SetRoutingRulesHandler([this] { return nlohmann::ordered_json(GetRoutingRules()); });
}

// ---- accessors ----

std::shared_ptr<peers::PeerManager> Client::getPeerManager() const { return session_.Get(&SessionParts::peerManager); }

std::shared_ptr<websocket::Client> Client::getWebsocket() const { return session_.Get(&SessionParts::channel); }

std::shared_ptr<HolePunchManager> Client::getHolePunchManager() const {
  return session_.Get(&SessionParts::holePunch);
}

std::shared_ptr<dns::DNSProxy> Client::getDNSProxy() const { return session_.Get(&SessionParts::dnsProxy); }

TunnelConfig Client::GetTunnelConfig() const {
  std::shared_lock lock(tunnelConfigMu_);
  return Clone(tunnelConfig_);
}

std::vector<std::string> Client::publicDNSCopy() const {
  std::shared_lock lock(tunnelConfigMu_);
  // An absent list comes back as an empty one, so callers need no case for it.
  return tunnelConfig_.PublicDNS.value_or(std::vector<std::string>{});
}

// Replaces the whole map; keys missing from the new one are not carried over. SetPostures works
// the same way.
void Client::SetFingerprint(Metadata fingerprint) {
  std::lock_guard lock(metaMu_);
  fingerprint_ = std::move(fingerprint);
}

void Client::SetPostures(Metadata postures) {
  std::lock_guard lock(metaMu_);
  postures_ = std::move(postures);
}

// ---- teardown ----

std::pair<std::function<void()>, std::function<void()>> Client::takeRegistrationSenders() {
  std::lock_guard lock(registerMu_);
  return {std::exchange(stopRegister_, nullptr), std::exchange(stopPingRequest_, nullptr)};
}

void Client::stopRegistrationSenders() {
  auto [stopRegister, stopPing] = takeRegistrationSenders();
  // An empty function means the sender was never started or has already been taken, which makes
  // repeated calls harmless.
  if (stopRegister) {
    logger::Debug("Stopping registration interval");
    stopRegister();
  }
  if (stopPing) {
    logger::Debug("Stopping exit node ping request interval");
    stopPing();
  }
}

// Stops both kinds of chain request and forgets them in one step under peerSendMu_. A sender that
// reports its end afterwards finds no entry in forgetEndedSender and changes nothing.
void Client::stopChainSenders() {
  std::lock_guard lock(peerSendMu_);
  for (auto& [chain, sender] : stopPeerInits_) sender.stop();
  for (auto& [chain, sender] : stopPeerSends_) sender.stop();
  stopPeerInits_.clear();
  stopPeerSends_.clear();
  jitPendingSites_.clear();
  // The pending marks go together with their senders: a mark left behind would make the next
  // session treat that site or resource as already requested.
  jitPendingRequests_.clear();
}

void Client::closeLocked() {
  // The repeated senders use the control channel, so they are stopped before the session that owns
  // it is closed.
  stopRegistrationSenders();
  stopChainSenders();
  const Session::Closed closed = session_.Close();
  exitNode_.Forget();

  {
    std::unique_lock lock(tunnelConfigMu_);
    if (!tunnelConfig_.NativeDNSManaged) dnsWatchdogStarted_ = false;
    // A closed descriptor number can be handed out again by the system for something unrelated.
    // Zeroing it keeps a later start from using it as the tunnel; a configuration that already
    // holds another descriptor is left alone.
    if (closed.closedTunFd != 0 && tunnelConfig_.FileDescriptorTun == closed.closedTunFd) {
      tunnelConfig_.FileDescriptorTun = 0;
    }
  }
  // The interface, its routes and the configuration socket are gone: nothing to repair.
  network::ClearHostJournal();

  logger::Info("Norvan client service stopped");
}

// ---- operations of the API ----

std::pair<uint64_t, uint64_t> Client::GetTrafficStats() {
  // The local shared handle keeps the engine alive while its counters are read, even if the
  // session is closed at that moment.
  std::shared_ptr<wg::device::Device> dev = session_.Get(&SessionParts::engine);
  if (!dev) {
    logger::Debug("[TRAFFIC_DEBUG] dev is nil");
    return {0, 0};
  }
  // The counters alone: a full "get" text would copy the private key for every status poll.
  auto traffic = dev->TrafficCounters();
  return {traffic.rxBytes, traffic.txBytes};
}

void Client::SetUserToken(const std::string& token) {
  {
    std::unique_lock lock(tunnelConfigMu_);
    // Stored first, under its own lock that ends with the block, so the channel is called without
    // it. With no channel open, the token still stays in the configuration.
    tunnelConfig_.UserToken = token;
  }
  if (auto ws = getWebsocket()) ws->SetUserToken(token);
  apiServer_->ClearClientError();
  logger::Info("Client user token dynamically updated");
}

// "low" takes effect before the call returns; "normal" only arms a timer, and wakeUp does the work
// later. In both cases currentPowerMode_ tells the mode reached, not the one last asked for.
Status Client::SetPowerMode(const std::string& mode) {
  std::lock_guard lock(powerModeMu_);
  const std::optional<PowerMode> requested = parsePowerMode(mode);
  if (!requested) return Failf("invalid power mode: {} (must be 'normal' or 'low')", mode);

  // At the start the mode is kUnset and equals neither request, so the first "normal" also goes
  // through the debounce and the reconnect.
  if (*requested == currentPowerMode_) {
    // A pending wake-up is stale either way: already normal, or asleep again (a quick
    // low-normal-low must end low, not wake up after the debounce).
    if (wakeUpTimer_) {
      if (*requested == PowerMode::kLow) logger::Debug("Cancelling pending wake-up timer");
      wakeUpTimer_->Stop();
      wakeUpTimer_.reset();
      ++wakeUpGeneration_;
    }
    logger::Debug("Already in {} power mode", mode);
    return {};
  }

  if (*requested == PowerMode::kLow) {
    if (wakeUpTimer_) {
      logger::Debug("Cancelling pending wake-up timer");
      wakeUpTimer_->Stop();
      wakeUpTimer_.reset();
      ++wakeUpGeneration_;
    }
    logger::Info("Switching to low power mode");
    apiServer_->SetConnectionStatus(false);
    if (auto ws = getWebsocket()) {
      logger::Info("Disconnecting websocket for low power mode");
      // A failed disconnect is logged and the switch goes on, so the intervals are still stretched
      // and the mode still ends as low.
      if (auto st = ws->Disconnect(); !st) logger::Error("Error disconnecting websocket: {}", st.error());
    }
    // Besides the longer intervals, the peers get a keepalive of 0, which in WireGuard turns it
    // off. wakeUp must restore everything changed here.
    if (auto pm = getPeerManager()) {
      if (auto monitor = pm->GetPeerMonitor()) {
        monitor->SetPeerInterval(kLowPowerInterval, kLowPowerInterval);
        monitor->SetPeerHolepunchInterval(kLowPowerInterval, kLowPowerInterval);
        logger::Info("Set monitoring intervals to 10 minutes for low power mode");
      }
      (void)pm->UpdateAllPeersPersistentKeepalive(0);
    }
    if (auto hp = getHolePunchManager()) hp->SetServerHolepunchInterval(kLowPowerInterval, kLowPowerInterval);
    currentPowerMode_ = PowerMode::kLow;
    logger::Info("Switched to low power mode");
    return {};
  }

  // "normal": wake up after the debounce, so that a quick sleep-wake-sleep does not reconnect.
  if (wakeUpTimer_) {
    logger::Debug("Wake-up already pending, ignoring duplicate request");
    return {};
  }
  logger::Info("Wake-up requested, starting {} debounce timer", gofmt::FormatDuration(wakeUpDebounce_));
  // The timer carries the number it was armed with, and each cancellation raises the counter.
  // Armed as 5 and then cancelled by "low", the counter stands at 6 and wakeUp(5) returns early.
  uint64_t generation = ++wakeUpGeneration_;
  wakeUpTimer_ = AfterFunc(wakeUpDebounce_, [this, generation] {
    // The timer thread must not block: the wake-up talks to the channel and the engine.
    goAsync([this, generation] { wakeUp(generation); });
  });
  return {};
}

// Blocks on powerModeMu_ until the SetPowerMode call that armed the timer has returned, so
// wakeUpTimer_ is already assigned when it is reset here.
void Client::wakeUp(uint64_t generation) {
  std::lock_guard lock(powerModeMu_);
  if (generation != wakeUpGeneration_) return;  // cancelled or replaced meanwhile
  // Cleared before the reconnect, so that after a failure the next "normal" arms a new timer
  // instead of being ignored as a duplicate.
  wakeUpTimer_.reset();
  if (currentPowerMode_ == PowerMode::kNormal) {
    logger::Debug("Already in normal mode after debounce, skipping wake-up");
    return;
  }
  logger::Info("Debounce complete, switching to normal power mode");
  logger::Info("Reconnecting websocket for normal power mode");
  if (auto ws = getWebsocket()) {
    if (auto st = ws->Connect(); !st) {
      logger::Error("Failed to reconnect websocket: {}", st.error());
      // The mode stays as it was and the intervals remain stretched, so a further "normal" request
      // tries the whole wake-up again.
      return;
    }
  }
  if (auto pm = getPeerManager()) {
    if (auto monitor = pm->GetPeerMonitor()) {
      monitor->ResetPeerHolepunchInterval();
      monitor->ResetPeerInterval();
    }
    (void)pm->UpdateAllPeersPersistentKeepalive(kNormalKeepaliveSeconds);
  }
  if (auto hp = getHolePunchManager()) hp->ResetServerHolepunchInterval();
  // Set last, once the channel, the peers and the hole punching have been switched back.
  currentPowerMode_ = PowerMode::kNormal;
  logger::Info("Switched to normal power mode");
}

// Closes the old socket, opens another, on the same port if possible, and hands it to the
// session's shared bind. Outside low power mode it then punches holes again, since the network
// path may have changed.
Status Client::RebindSocket() {
  std::shared_ptr<bind::SharedBind> sharedBind = session_.Get(&SessionParts::sharedBind);
  if (!sharedBind) return Fail("shared bind is not initialized");

  // The new socket is of the kind the session had: a dual-stack one stays dual-stack.
  const IPAddr listenAddress = sharedBind->LocalAddr().addr;
  auto released = sharedBind->CloseSocket();
  if (!released) return Wrapf(released.error(), "failed to close old socket");
  uint16_t port = *released;
  logger::Info("Rebinding UDP socket (released port: {})", port);

  // Tries the released port first and then one free port from 49152 to 65535. port is captured by
  // reference, so the success message below names the port really bound: if 50000 is taken and
  // 51000 is found, it says 51000.
  auto reopen = [&]() -> Result<std::unique_ptr<UDPConn>> {
    auto conn = UDPConn::Listen(AddrPort{listenAddress, port});
    if (conn) return conn;
    logger::Warn("Could not rebind to port {}, finding new port: {}", port, conn.error());
    auto fresh = util::FindAvailableUDPPort(49152, 65535);
    if (!fresh) return Wrapf(fresh.error(), "failed to find available UDP port");
    port = *fresh;
    conn = UDPConn::Listen(AddrPort{listenAddress, port});
    if (!conn) return Wrapf(conn.error(), "failed to create new UDP socket");
    return conn;
  };
  auto conn = reopen();
  if (!conn) {
    // The engine's receivers are waiting for a socket that is not coming: tell them.
    sharedBind->RebindFailed(conn.error());
    return Fail(conn.error());
  }
  if (auto st = sharedBind->Rebind(std::move(*conn)); !st) return Wrapf(st.error(), "failed to rebind shared bind");
  logger::Info("Successfully rebound UDP socket on port {}", port);

  bool lowPower = false;
  {
    // The mode is copied out so that powerModeMu_ is not held during the hole punch. An unset mode
    // counts as not low and triggers it as well.
    std::lock_guard lock(powerModeMu_);
    lowPower = currentPowerMode_ == PowerMode::kLow;
  }
  if (lowPower) {
    logger::Info("Skipping hole punch trigger due to low power mode");
  } else if (auto hp = getHolePunchManager()) {
    (void)hp->TriggerHolePunch();
    hp->ResetServerHolepunchInterval();
    logger::Info("Triggered hole punch after socket rebind");
  }
  return {};
}

void Client::startDNSWatchdog() {
  if (dnsWatchdogStarted_) return;
  if (clientConfig_.WatchdogSubcommand.empty()) {
    logger::Debug("DNS watchdog disabled (no WatchdogSubcommand configured)");
    return;
  }
  if (clientConfig_.WatchdogExecutable.empty()) {
    if (auto exe = platform::ExecutablePath(); !exe) {
      logger::Warn("DNS watchdog: failed to resolve executable: {}", exe.error());
    }
  }
  // No watchdog process is started on this platform, so none is recorded.
}

void Client::triggerTerminatedOnce() {
  bool expected = false;
  // The atomic exchange lets one caller through when several report the end at the same time; the
  // others return without a second notification.
  if (!terminated_.compare_exchange_strong(expected, true)) return;
  // Run as a background task, so the callback does not hold up the caller that reported the end.
  if (clientConfig_.OnTerminated) goAsync(clientConfig_.OnTerminated);
}

// The components are captured by copy and copied again into each client. Their dnsOverride is a
// shared pointer, so clients from one factory work on the same override.
tunnel_api::ClientFactory NewClientFactory(ClientComponents components) {
  return [components](const ContextPtr& ctx,
                      const tunnel_api::ClientConfig& config) -> Result<std::unique_ptr<tunnel_api::TunnelClient>> {
    auto client = Client::Init(ctx, config, components);
    if (!client) return Fail(client.error());
    return std::unique_ptr<tunnel_api::TunnelClient>(std::move(*client));
  };
}

}  // namespace norvan::client
