// One daemon life inside the service process: the daily log, the configuration (loaded,
// then saved back), the instance lock when the local API is enabled, the tunnel client and
// its API through the TunnelClient seam, then the wait for cancellation or a signal and the
// shutdown (tunnel, API, lock).
//
// Threads: runs on the caller's thread; a tunnel start runs on a background thread that is
// joined at shutdown.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "daemon/config.h"
#include "tunnel_api/tunnel_client.h"

namespace norvan::daemon {

// The run drives the tunnel client through this seam.
using tunnel_api::ClientConfig;
using tunnel_api::ClientFactory;
using tunnel_api::TunnelClient;
using tunnel_api::TunnelConfig;

struct RunOptions {
  // Creates the tunnel client; empty when the program is built without one.
  ClientFactory clientFactory;
  // Puts back what a run that died left changed on the host (its DNS override); called when
  // a run starts, once it holds the instance lock, and when the service stops. Empty when
  // the build has nothing to repair.
  std::function<void()> repairHost;
  // Point standard output and error at the daily log (inside the service process).
  bool redirectStdio = true;
  EnvLookup env = SystemEnv;
};

// The two records the run derives from its configuration for the client.
ClientConfig MakeClientConfig(const Config& config, std::function<void()> onTerminated, std::function<void()> onExit,
                              const EnvLookup& env);
TunnelConfig MakeTunnelConfig(const Config& config);

// `exitFn` ends the run from inside (the client's exit request); `signals` delivers signal
// numbers that ask for shutdown.
void runClientMainWithArgs(const ContextPtr& ctx, std::function<void()> exitFn, Channel<int>& signals,
                           const std::vector<std::string>& args, const RunOptions& options = {});

// Go's name of a signal: "interrupt", "terminated", "hangup".
std::string SignalName(int sig);

}  // namespace norvan::daemon
