/*
 * Carries out the console's service commands by opening a fresh connection to the service manager
 * for each one and turning failures into worded errors. Removing, starting and stopping share
 * open(), and both removal and stop finish their wait in waitStopped. Starting also writes the
 * arguments to disk, where the service process can load them later. Debugging chains a start, a
 * log watch and a stop. Apart from options_, nothing is kept between calls, so the state reported
 * is what the manager says at that moment.
 */
#include "daemon/service_control.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "daemon/service_args.h"
#include "daemon/service_log.h"
#include "platform/event_log.h"
#include "platform/paths.h"

namespace norvan::daemon {

using platform::ServiceState;

ServiceControl::ServiceControl() : ServiceControl(Options{}) {}

ServiceControl::ServiceControl(Options options) : options_(std::move(options)) {
  // An empty print is filled in here, so print() can call it unchecked. The flush makes progress
  // lines appear before a wait that may last many seconds.
  if (!options_.print) {
    options_.print = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
  }
}

void ServiceControl::print(std::string_view text) { options_.print(text); }

// Hands the manager back through the parameter so that it outlives the returned service. Callers
// declare the manager first, and destruction in reverse order then releases the service before it.
Result<std::unique_ptr<platform::Service>> ServiceControl::open(std::unique_ptr<platform::ServiceManager>& manager) {
  auto m = options_.connect();
  if (!m) return Failf("failed to connect to service manager: {}", m.error());
  manager = std::move(*m);
  auto s = manager->OpenService(std::string(kServiceName));
  if (!s) return Failf("service {} is not installed", kServiceName);
  return s;
}

Status ServiceControl::installService() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Failf("failed to get executable path: {}", exe.error());
  auto m = options_.connect();
  if (!m) return Failf("failed to connect to service manager: {}", m.error());
  auto& manager = *m;
  if (manager->OpenService(std::string(kServiceName))) return Failf("service {} already exists", kServiceName);
  // Runs before the service is created, so a failure to set up the group leaves no service behind.
  if (options_.ensureOperatorsGroup) {
    if (auto st = options_.ensureOperatorsGroup(); !st) return Fail(st.error());
  }
  platform::ServiceConfig config{
      .name = std::string(kServiceName),
      .displayName = std::string(kServiceDisplayName),
      .description = std::string(kServiceDescription),
      .binaryPath = *exe,
      .outputPath = (std::filesystem::path(ServiceLogDir()) / "service-output.log").string(),
      .logPath = (std::filesystem::path(ServiceLogDir()) / "client.log").string(),
  };
  auto service = manager->CreateService(config);
  if (!service) return Failf("failed to create service: {}", service.error());
  // Without its event log source the installation counts as failed, so the new service is deleted
  // again; otherwise a retry would end at "already exists".
  if (auto st = platform::InstallEventLogSource(std::string(kServiceName)); !st) {
    (void)(*service)->Delete();
    return Failf("failed to install event log: {}", st.error());
  }
  return {};
}

// The caller passes the state that Stop returned, so a service already stopped returns without a
// query. The deadline is tested before each sleep, which means the wait can overrun stopTimeout by
// about one pollInterval plus the query: with the defaults, roughly 100 polls in 30 s.
Status ServiceControl::waitStopped(platform::Service& service, ServiceState state) {
  auto deadline = MonoClock::now() + options_.stopTimeout;
  while (state != ServiceState::Stopped) {
    if (MonoClock::now() >= deadline) return Fail("timeout waiting for service to stop");
    std::this_thread::sleep_for(options_.pollInterval);
    auto q = service.Query();
    if (!q) return Failf("failed to query service status: {}", q.error());
    state = *q;
  }
  return {};
}

Status ServiceControl::removeService() {
  std::unique_ptr<platform::ServiceManager> manager;
  auto service = open(manager);
  if (!service) return std::unexpected(service.error());
  auto state = (*service)->Query();
  if (!state) return Failf("failed to query service status: {}", state.error());
  // Deletion waits for the stopped state; a failed or timed-out stop returns first and leaves the
  // service installed.
  if (*state != ServiceState::Stopped) {
    auto after = (*service)->Stop();
    if (!after) return Failf("failed to stop service: {}", after.error());
    if (auto st = waitStopped(**service, *after); !st) return st;
  }
  if (auto st = (*service)->Delete(); !st) return Failf("failed to delete service: {}", st.error());
  // The service is already deleted here, so this error means only the event log source was left
  // over.
  if (auto st = platform::RemoveEventLogSource(std::string(kServiceName)); !st) {
    return Failf("failed to remove event log: {}", st.error());
  }
  return {};
}

Status ServiceControl::startService(const std::vector<std::string>& args) {
  print(fmt::format("Starting service with args: {}\n", gofmt::V(RedactArgs(args))));
  // A failed save is only a warning, because Start below receives the same arguments directly.
  if (auto st = saveServiceArgs(args); !st) {
    print(fmt::format("Warning: failed to save service args: {}\n", st.error()));
  } else {
    print(fmt::format("Saved service args to: {}\n", getServiceArgsPath()));
  }
  std::unique_ptr<platform::ServiceManager> manager;
  auto service = open(manager);
  // Passed on unwrapped, since open() has already worded the message.
  if (!service) return std::unexpected(service.error());
  if (auto st = (*service)->Start(args); !st) return Failf("failed to start service: {}", st.error());
  return {};
}

Status ServiceControl::stopService() {
  std::unique_ptr<platform::ServiceManager> manager;
  auto service = open(manager);
  if (!service) return std::unexpected(service.error());
  auto after = (*service)->Stop();
  if (!after) return Failf("failed to stop service: {}", after.error());
  return waitStopped(**service, *after);
}

// Here a failed save of a non-empty list ends the command before anything starts. After the start,
// watchLogFile blocks until a stop signal and then calls the lambda, so ending the watch also
// stops the service.
Status ServiceControl::debugService(const std::vector<std::string>& args) {
  if (!args.empty()) {
    if (auto st = saveServiceArgs(args); !st) return Failf("failed to save service args: {}", st.error());
  }
  if (auto st = startService(args); !st) return Failf("failed to start service: {}", st.error());
  return watchLogFile([this] { return stopService(); });
}

Result<std::string> ServiceControl::getServiceStatus() {
  auto m = options_.connect();
  if (!m) return Failf("failed to connect to service manager: {}", m.error());
  auto service = (*m)->OpenService(std::string(kServiceName));
  // Being absent is an answer, not an error; only a failed connection or query is reported as one.
  if (!service) return std::string("Not Installed");
  auto state = (*service)->Query();
  if (!state) return Failf("failed to query service status: {}", state.error());
  auto restarts = (*service)->QueryRestarts();
  if (!restarts) return Failf("failed to query service status: {}", restarts.error());
  return ServiceStatusText(*state, *restarts);
}

// The order of the tests sets the precedence: given up, then restarting, then the plain state.
// Running with one restart and an empty lastFailure gives "Running (restarted 1 time after
// failures, last: unknown)", and with zero restarts the parenthesis is dropped.
std::string ServiceStatusText(ServiceState state, const platform::RestartInfo& r) {
  std::string failure = r.lastFailure.empty() ? "unknown" : r.lastFailure;
  std::string times = r.restarts == 1 ? "1 time" : fmt::format("{} times", r.restarts);
  if (r.gaveUp) return fmt::format("Failed (crash loop: given up after {} restarts, last failure: {})", r.restarts, failure);
  if (r.restarting) {
    if (r.restarts == 0) return fmt::format("Restarting (last failure: {})", failure);
    return fmt::format("Restarting (last failure: {}, restarted {} since the start)", failure, times);
  }
  std::string text(platform::ServiceStateText(state));
  if (r.restarts > 0) text += fmt::format(" (restarted {} after failures, last: {})", times, failure);
  return text;
}

void ServiceControl::showServiceConfig() {
  print(fmt::format("Service configuration file: {}\n", getServiceArgsPath()));
  auto args = loadServiceArgs();
  if (!args) {
    print(fmt::format("No saved configuration found or error loading: {}\n", args.error()));
  } else if (!args->empty()) {
    print(fmt::format("Saved service arguments: {}\n", gofmt::V(RedactArgs(*args))));
  } else {
    print("No saved service arguments found\n");
  }
}

}  // namespace norvan::daemon
