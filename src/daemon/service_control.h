// The console side of the service: install, remove, start with arguments, stop, debug,
// status and the saved-arguments report, over whichever service manager backend runs here.
// Stopping polls the state every 300 ms for at most 30 s.
//
// Threads: the console's one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/groups.h"
#include "platform/service_manager.h"

namespace norvan::daemon {

inline constexpr std::string_view kServiceName = "DovoduZareviDuruvor";
inline constexpr std::string_view kServiceDisplayName = "Norvan Client Service";
inline constexpr std::string_view kServiceDescription =
    "Norvan WireGuard VPN client service for secure network connectivity";

class ServiceControl {
 public:
  struct Options {
    std::function<Result<std::unique_ptr<platform::ServiceManager>>()> connect = platform::ConnectServiceManager;
    Duration pollInterval = std::chrono::milliseconds(300);
    Duration stopTimeout = std::chrono::seconds(30);
    std::function<void(std::string_view)> print;  // standard output by default
    // Install creates the group whose members may drive the daemon through its API.
    std::function<Status()> ensureOperatorsGroup = [] {
      return platform::EnsureSystemGroup(platform::kOperatorsGroup);
    };
  };

  ServiceControl();
  explicit ServiceControl(Options options);

  Status installService();
  Status removeService();
  Status startService(const std::vector<std::string>& args);
  Status stopService();
  Status debugService(const std::vector<std::string>& args);
  // The state text (see ServiceStatusText), or "Not Installed".
  Result<std::string> getServiceStatus();
  void showServiceConfig();

 private:
  Result<std::unique_ptr<platform::Service>> open(std::unique_ptr<platform::ServiceManager>& manager);
  // Polls from `state` until the service reports stopped.
  Status waitStopped(platform::Service& service, platform::ServiceState state);
  void print(std::string_view text);

  Options options_;
};

// The state text of `status`, telling of restarts after failures: "Running", "Running
// (restarted 2 times after failures, last: killed by signal SIGSEGV)", "Restarting (last
// failure: exit status 1, restarted 3 times since the start)", "Failed (crash loop: given up
// after 5 restarts, last failure: ...)".
std::string ServiceStatusText(platform::ServiceState state, const platform::RestartInfo& restarts);

}  // namespace norvan::daemon
