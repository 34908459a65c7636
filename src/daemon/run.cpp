/*
 * Runs one daemon lifetime: load the settings, answer the print-only flags, save, take the
 * instance lock if the API is on, repair the host, start the client, then block until a signal or
 * a cancelled context. Shutdown ends the tunnel first, then the API, and gives up the lock last,
 * so a successor that needs the lock cannot start while this run is still cleaning up.
 */
#include "daemon/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/os.h"
#include "daemon/instance_lock.h"
#include "daemon/service_log.h"
#include "logger/logger.h"
#include "platform/paths.h"

namespace norvan::daemon {

namespace {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// -show-config and -version end the process right after printing, whatever else runs.
[[noreturn]] void exitNow(int status) {
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, so pending output
  // must be pushed out first.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: break;
  }
  // Other signals keep their description with the first letter lowered, so "Hangup" would become
  // "hangup". The cast matters because tolower is undefined for negative char values.
  std::string name = SignalDescription(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

ClientConfig MakeClientConfig(const Config& c, std::function<void()> onTerminated, std::function<void()> onExit,
                              const EnvLookup& env) {
  ClientConfig cc;
  cc.LogLevel = c.LogLevel;
  cc.LogFilePath = c.LogFilePath;
  cc.LogMaxSize = c.LogMaxSize;
  cc.LogMaxBackups = c.LogMaxBackups;
  cc.LogMaxAge = c.LogMaxAge;
  cc.LogCompress = c.LogCompress;
  cc.EnableAPI = c.EnableAPI;
  cc.HTTPAddr = c.HTTPAddr;
  cc.HTTPAllowRemote = c.HTTPAllowRemote;
  cc.SocketPath = c.SocketPath;
  cc.Version = c.Version;
  cc.Agent = "Norvan Client";
  // Read straight from the environment, with no field in Config, so it is not among the saved
  // settings.
  cc.PprofAddr = env("PPROF_ADDR");
  cc.OnTerminated = std::move(onTerminated);
  cc.OnExit = std::move(onExit);
  cc.WatchdogSubcommand = {"watchdog"};
  cc.HostJournalPath = platform::NorvanDataDir() + "/host_journal.json";
  return cc;
}

TunnelConfig MakeTunnelConfig(const Config& c) {
  TunnelConfig tc;
  tc.Endpoint = c.Endpoint;
  tc.ID = c.ID;
  tc.Secret = c.Secret;
  tc.UserToken = c.UserToken;
  tc.MTU = c.MTU;
  tc.DNS = c.DNS;
  tc.UpstreamDNS = c.UpstreamDNS;
  tc.MatchDomains = c.MatchDomains;
  tc.InterfaceName = c.InterfaceName;
  tc.PingIntervalDuration = c.PingIntervalDuration;
  tc.PingTimeoutDuration = c.PingTimeoutDuration;
  tc.OverrideDNS = c.OverrideDNS;
  tc.DisableRelay = c.DisableRelay;
  tc.PreferLocalRoutes = c.PreferLocalRoutes;
  // The setting is negative and the tunnel's field positive: DisableHolepunch false gives
  // Holepunch true.
  tc.Holepunch = !c.DisableHolepunch;
  tc.EnableUAPI = true;
  return tc;
}

void runClientMainWithArgs(const ContextPtr& ctx, std::function<void()> exitFn, Channel<int>& signals,
                           const std::vector<std::string>& args, const RunOptions& options) {
  setupWindowsEventLog(options.redirectStdio);

  auto loaded = LoadConfig(args, options.env);
  if (!loaded) {
    printOut(fmt::format("Failed to load configuration: {}\n", loaded.error()));
    return;
  }
  Config config = std::move(loaded->config);
  // Both print-only flags end the process before SaveConfig, so asking for a report leaves the
  // file as it was. With both given, the report wins.
  if (loaded->showConfig) {
    config.ShowConfig();
    exitNow(0);
  }
  if (loaded->printVersion) {
    printOut(fmt::format("Norvan Client version {}\n", kVersion));
    exitNow(0);
  }
  logger::Info("Norvan Client version {}", kVersion);

  // Set before the save and before MakeClientConfig, so both get the running version. A failed
  // save is only logged, since the run works from the copy in memory.
  config.Version = kVersion;
  if (auto st = SaveConfig(config, options.env); !st) {
    logger::Error("Failed to save client config: {}", st.error());
  } else {
    logger::Debug("Saved client config");
  }

  ReleaseFunc release;
  // Without the API a terminated session calls exitFn, as nothing could ask for another one; the
  // API branch below replaces this.
  std::function<void()> onTerminated = exitFn;
  if (config.EnableAPI) {
    std::string lockPath = config.SocketPath.empty() ? "/var/run/norvan.sock.lock" : config.SocketPath + ".lock";
    auto lock = acquireInstanceLock(lockPath);
    if (!lock) {
      logger::Warn("Another norvan-client daemon is already active and holding lock ({}): {}. Exiting.", lockPath,
                   lock.error());
      return;
    }
    release = std::move(*lock);
    // With the API the daemon outlives a session the server ended.
    onTerminated = [] {
      logger::Warn("Tunnel session terminated, maintaining API service for subsequent connections");
    };
  }

  // Before anything touches the host: a run that died may have left its DNS pointed at a
  // proxy that no longer exists.
  if (options.repairHost) options.repairHost();

  // Declared before tunnelStart so that it is destroyed after it: the jthread joins on
  // destruction, and its lambda uses the client through a raw pointer.
  std::unique_ptr<TunnelClient> client;
  std::jthread tunnelStart;
  // The client's sessions end with this token at shutdown, also one whose start is still
  // on its way when a signal arrives (StopTunnel alone would miss it, and the join below
  // would wait for it forever).
  auto [clientCtx, cancelClient] = WithCancel(ctx);
  if (!options.clientFactory) {
    logger::Warn("This build has no tunnel client: the local API and tunnel sessions are not available");
  } else {
    auto created = options.clientFactory(clientCtx, MakeClientConfig(config, onTerminated, exitFn, options.env));
    // The next line dereferences the result, so this relies on Fatal not returning.
    if (!created) logger::Fatal("Failed to initialize client: {}", created.error());
    client = std::move(*created);
    if (auto st = client->StartApi(); !st) logger::Fatal("Failed to start API server: {}", st.error());
    if (!config.ID.empty() && !config.Secret.empty() && !config.Endpoint.empty()) {
      // Starting on a separate thread lets this one go on to wait for signals while the tunnel
      // comes up. The tunnel settings are moved into the lambda as its own copy.
      tunnelStart = std::jthread([c = client.get(), tc = MakeTunnelConfig(config)] { (void)c->StartTunnel(tc); });
    } else {
      logger::Info("Incomplete tunnel configuration, waiting for API connection trigger");
    }
  }

  // An empty result means the wait ended without a signal, as when ctx is cancelled.
  if (auto sig = signals.Recv(ctx)) {
    std::string name = SignalName(*sig);
    logger::Info("Shutdown signal received: {} ({}), cleaning up...", name, name);
  } else {
    logger::Info("Shutdown requested via API, cleaning up...");
  }

  if (client) {
    cancelClient();
    if (auto st = client->StopTunnel(); !st) logger::Error("Failed to stop tunnel: {}", st.error());
    // No thread exists when the ID, secret or endpoint was empty, hence the check. Joining before
    // StopApi makes sure StartTunnel has returned before the client is taken down further.
    if (tunnelStart.joinable()) tunnelStart.join();
    if (auto st = client->StopApi(); !st) logger::Error("Failed to stop API server: {}", st.error());
  }
  logger::Info("Shutdown complete");
  // Empty when the API is off, and calling an empty std::function would throw.
  if (release) release();
}

}  // namespace norvan::daemon
