// The operating system's service manager, as the daemon's console commands use it: register
// a service, open it, start it with arguments, send it the stop control, query its state and
// delete it. The shape follows the Windows service control manager so that every backend
// serves the same console logic (polling, time-outs and messages live with the caller).
//
// Linux backends: systemd, used when it runs (/run/systemd/system exists), and a built-in
// supervisor for machines without it (containers, CI) that keeps registrations and state
// under the data root. NORVAN_SERVICE_MANAGER=systemd or =supervisor forces one.
//
// Threads: a manager and its services are used from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace norvan::platform {

enum class ServiceState {
  Stopped,
  StartPending,
  StopPending,
  Running,
  ContinuePending,
  PausePending,
  Paused,
  Unknown,
};

// "Stopped", "Starting", "Stopping", "Running", "Continue Pending", "Pause Pending",
// "Paused", "Unknown".
std::string_view ServiceStateText(ServiceState s);

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  std::string binaryPath;  // started without arguments; start parameters travel separately
  // Where the service process's standard output and error go before it sets up its own log
  // (the supervisor appends to this file; systemd keeps them in its journal).
  std::string outputPath;
  // The service's own log, where the supervisor also notes each restart (may be empty).
  std::string logPath;
};

// The error texts of the Windows service manager for the two refusals users meet.
inline constexpr std::string_view kErrServiceNotActive = "The service has not been started.";
inline constexpr std::string_view kErrServiceAlreadyRunning = "An instance of the service is already running.";

// How a service that fails (dies from a signal or a crash, or ends with a non-zero exit
// status) is started again: after 1 s, doubling with each failure in a row up to 30 s; a run
// that lasted a minute counts as healthy, so the next failure waits 1 s again. The supervisor
// follows it, the Windows service manager gets it as recovery actions; systemd, whose
// version here has no growing delay, restarts after the first delay and gives up after
// kStartLimitBurst starts within kStartLimitInterval.
struct RestartPolicy {
  static constexpr Duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Duration kMaxDelay = std::chrono::seconds(30);
  static constexpr Duration kHealthyUptime = std::chrono::minutes(1);
  static constexpr Duration kStartLimitInterval = std::chrono::minutes(1);
  static constexpr int kStartLimitBurst = 5;

  // The wait before the restart after the n-th failure in a row (n >= 1).
  static Duration DelayAfter(int failuresInARow);
  // Every distinct delay in order, the last one repeated for all later failures: 1 s, 2 s,
  // 4 s, 8 s, 16 s, 30 s.
  static std::vector<Duration> Delays();
};

// What the service manager says about failures of the service since it was started.
struct RestartInfo {
  int restarts = 0;         // restarts after failures
  std::string lastFailure;  // "killed by signal SIGSEGV", "exit status 1"; empty when none
  bool restarting = false;  // down after a failure, to be started again
  bool gaveUp = false;      // down after failing too often; no further restart
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceState> Query() = 0;
  // Failures and restarts since the last start (nothing known: all empty).
  virtual Result<RestartInfo> QueryRestarts() { return RestartInfo{}; }
  // Starts the service process and hands it `args` as its start parameters.
  virtual Status Start(const std::vector<std::string>& args) = 0;
  // Sends the stop control; returns the state right after it (normally StopPending).
  virtual Result<ServiceState> Stop() = 0;
  // Removes the registration (the service should be stopped first).
  virtual Status Delete() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Errors when no service of that name is registered.
  virtual Result<std::unique_ptr<Service>> OpenService(const std::string& name) = 0;
  virtual Result<std::unique_ptr<Service>> CreateService(const ServiceConfig& config) = 0;
  // "systemd" or "supervisor".
  virtual std::string_view Backend() const = 0;
};

// The backend for this machine (see above). Errors: "unknown service manager backend %q".
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

std::unique_ptr<ServiceManager> NewSupervisorServiceManager(std::string stateDir);
std::unique_ptr<ServiceManager> NewSystemdServiceManager(std::string unitDir, std::string stateDir);

// Where registrations, start parameters and reported states are kept: <data root>/Norvan/service.
std::string ServiceStateDir();

// The systemd unit for `config`, run as root with the service marker in its environment
// (and PROGRAMDATA when given), manual start only (no [Install] section), restarted on
// failure as the RestartPolicy says.
std::string RenderSystemdUnit(const ServiceConfig& config, std::string_view programData);
// systemd's ActiveState onto the service states.
ServiceState MapSystemdState(std::string_view activeState);
// The restart information in `systemctl show` output (ActiveState, SubState, Result,
// NRestarts, ExecMainCode, ExecMainStatus).
RestartInfo ParseSystemdRestarts(std::string_view show);

// "killed by signal SIGSEGV", "exit status 3": a wait status in words.
std::string DescribeExit(bool signaled, int value);

}  // namespace norvan::platform
