/*
 * Turns a start by the service manager into one daemon run, and a stop into that run's shutdown.
 * Two separate contexts drive this: Execute cancels the service context, which a watcher thread
 * translates into SIGINT for the daemon, while the run context lets the daemon end itself.
 * Completion travels back through one-slot channels, from the daemon thread to runClient and from
 * there to Execute. The chosen arguments must be stored before the runner starts, because the
 * daemon thread reads them through args(). mu_ guards them and the service context.
 */
#include "daemon/service_host.h"

#include <signal.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "daemon/service_args.h"
#include "daemon/service_control.h"

namespace norvan::daemon {

using platform::ServiceState;
using platform::ServiceStatus;

namespace {
constexpr uint32_t kEventId = 1;

std::string argsText(const std::vector<std::string>& args) { return gofmt::V(RedactArgs(args)); }
}  // namespace

clientService::clientService(std::shared_ptr<platform::EventLog> elog, RunOptions options)
    : elog_(std::move(elog)), options_(std::move(options)) {}

void clientService::info(const std::string& text) { (void)elog_->Info(kEventId, text); }
void clientService::error(const std::string& text) { (void)elog_->Error(kEventId, text); }

// Returns a copy made under the lock, so the daemon thread holds no reference into args_.
std::vector<std::string> clientService::args() const {
  std::lock_guard lock(mu_);
  return args_;
}

// Start parameters replace the saved list whole; the two are not merged. {name, "-a", "b"} gives
// {"-a", "b"} and {"-a"} is taken as it stands, while {name} alone or an empty list leaves
// `chosen` empty and falls back to the saved arguments.
std::vector<std::string> ChooseRunArgs(const std::vector<std::string>& params, platform::EventLog& elog) {
  auto info = [&](const std::string& text) { (void)elog.Info(kEventId, text); };
  auto error = [&](const std::string& text) { (void)elog.Error(kEventId, text); };
  auto saved = loadServiceArgs();
  if (!saved) {
    error(fmt::format("Failed to load service args: {}", saved.error()));
    // A file that can't be loaded is logged and then treated as empty, so the service still starts
    // with its start parameters.
    saved = std::vector<std::string>{};
  }
  info(fmt::format("Loaded saved service args: {}", argsText(*saved)));

  std::vector<std::string> chosen;
  if (params.size() == 1 && params[0] == kServiceName) {
    info("Only service name in args, checking saved args");
  } else if (params.size() > 1 && params[0] == kServiceName) {
    chosen.assign(params.begin() + 1, params.end());
    info(fmt::format("Using service start parameters (after service name): {}", argsText(chosen)));
  } else if (!params.empty()) {
    chosen = params;
    info(fmt::format("Using service start parameters (direct): {}", argsText(chosen)));
  }
  if (chosen.empty() && !saved->empty()) {
    chosen = *saved;
    info(fmt::format("Using saved service args: {}", argsText(chosen)));
  }
  info(fmt::format("Final args to use: {}", argsText(chosen)));
  return chosen;
}

std::pair<bool, uint32_t> clientService::Execute(const std::vector<std::string>& params,
                                                 Channel<platform::ChangeRequest>& requests,
                                                 Channel<ServiceStatus>& changes) {
  constexpr uint32_t kAccepts = platform::kAcceptStop | platform::kAcceptShutdown;
  changes.Send(ServiceStatus{ServiceState::StartPending, 0});
  info(fmt::format("Service Execute called with args: {}", argsText(params)));
  auto chosen = ChooseRunArgs(params, *elog_);
  {
    std::lock_guard lock(mu_);
    args_ = std::move(chosen);
  }

  serviceContext();
  // Shared with the runner, which may outlive Execute when a stop times out.
  auto finished = std::make_shared<Channel<int>>(1);
  // Capturing shared_from_this() keeps the object alive for the thread, and TrySend does not block
  // it if Execute has already returned.
  auto started = runner_.Go([self = shared_from_this(), finished] {
    self->runClient();
    finished->TrySend(1);
  });
  if (!started) {
    error(fmt::format("Failed to start Norvan Client main logic: {}", started.error()));
    changes.Send(ServiceStatus{ServiceState::StopPending, 0});
    return {true, 1};
  }

  // Stop and shutdown are announced as accepted only from here on; the pending states carry 0.
  changes.Send(ServiceStatus{ServiceState::Running, kAccepts});
  info("Service status set to Running");

  while (true) {
    std::optional<platform::ChangeRequest> request;
    bool mainFinished = false;
    Selector sel;
    sel.OnRecv<int>(*finished, [&](std::optional<int>) { mainFinished = true; });
    sel.OnRecv<platform::ChangeRequest>(requests, [&](std::optional<platform::ChangeRequest> r) { request = r; });
    sel.Wait();
    if (mainFinished) {
      info("Main client logic completed, stopping service");
      changes.Send(ServiceStatus{ServiceState::StopPending, 0});
      return {false, 0};
    }
    if (!request) continue;
    switch (request->cmd) {
      case platform::ServiceCommand::Stop:
      case platform::ServiceCommand::Shutdown: {
        info("Service stopping");
        // Reported before the cancellation, since the wait that follows can take the whole grace
        // period.
        changes.Send(ServiceStatus{ServiceState::StopPending, 0});
        serviceContext().cancel();
        if (finished->RecvFor(stopGrace_)) {
          info("Main logic finished gracefully");
        } else {
          info("Timeout waiting for main logic to finish");
        }
        return {false, 0};
      }
      case platform::ServiceCommand::Interrogate:
        changes.Send(request->current);
        break;
      default:
        error(fmt::format("Unexpected control request #{}", static_cast<uint32_t>(request->cmd)));
        break;
    }
  }
}

// Whichever thread asks first creates the context, under the lock. The returned copies share one
// cancellation, which is why Execute can cancel through a temporary and still reach the run.
CancelableContext clientService::serviceContext() {
  std::lock_guard lock(mu_);
  if (!service_) service_ = WithCancel(Context::Background());
  return *service_;
}

void clientService::runClient() {
  auto service = serviceContext();
  // Rooted in Background and not in the service context, so a service stop does not cancel the run
  // directly; it arrives as a signal and the daemon goes through its own shutdown.
  auto run = WithCancel(Context::Background());
  info("Starting Norvan Client main logic");

  auto ended = std::make_shared<Channel<int>>(1);
  std::thread task([self = shared_from_this(), service, run, ended] {
    auto signals = std::make_shared<Channel<int>>(1);
    // A stop of the service reaches the run as an interrupt; the watcher ends quietly when
    // the run ends first.
    std::thread watcher([service, run, signals] {
      auto wake = std::make_shared<Signal>();
      auto r1 = service.ctx->OnDone([wake] { wake->Notify(); });
      auto r2 = run.ctx->OnDone([wake] { wake->Notify(); });
      while (true) {
        // The generation is read before the two Done checks. A notification that lands between the
        // checks and the wait has then already changed it, and WaitChange returns instead of
        // sleeping through the stop.
        uint64_t seen = wake->Generation();
        // Tested first, so a run that has already ended gets no signal.
        if (run.ctx->Done()) return;
        if (service.ctx->Done()) {
          signals->TrySend(SIGINT);
          return;
        }
        wake->WaitChange(seen, std::nullopt);
      }
    });
    // An exception leaving a std::thread function would terminate the process. Caught here, it is
    // logged and the cleanup below still runs.
    try {
      runClientMainWithArgs(run.ctx, run.cancel, *signals, self->args(), self->options_);
    } catch (const std::exception& e) {
      self->error(fmt::format("Norvan Client panic: {}", e.what()));
    } catch (...) {
      self->error("Norvan Client panic: unknown exception");
    }
    // Cancelling must come before the join: after a run that ended by itself, the watcher would
    // otherwise keep waiting for a service stop. The end is announced last, when the watcher is
    // gone.
    run.cancel();
    watcher.join();
    ended->TrySend(1);
  });

  // A stop ends the run quickly, so both may be ready at once: the service's context decides
  // which of the two ended it.
  bool runEnded = false;
  Selector sel;
  sel.OnRecv<int>(*ended, [&runEnded](std::optional<int>) { runEnded = true; });
  sel.Wait(service.ctx);
  if (service.ctx->Done()) {
    info("Norvan Client service context cancelled");
    // Only one value is ever sent on `ended`, so a second receive after the selector took it would
    // block forever.
    if (!runEnded) ended->Recv();
  } else {
    info("Norvan Client main logic completed");
  }
  // The thread must be joined before its std::thread is destroyed, or the process would terminate.
  task.join();
}

int runService(const std::string& name, const RunOptions& options) {
  auto opened = platform::OpenEventLog(name);
  // With no event log to write to, the failure goes to standard output.
  if (!opened) {
    std::string line = fmt::format("Failed to open event log: {}\n", opened.error());
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 1;
  }
  std::shared_ptr<platform::EventLog> elog = std::move(*opened);
  (void)elog->Info(kEventId, fmt::format("Starting {} service", name));
  // Must be owned by a shared_ptr, because Execute and runClient call shared_from_this().
  auto service = std::make_shared<clientService>(elog, options);
  auto code = platform::RunServiceDispatcher(name, *service);
  // A run abandoned after the stop's grace period may still hold the host's DNS.
  if (options.repairHost) options.repairHost();
  if (!code) {
    (void)elog->Error(kEventId, fmt::format("{} service failed: {}", name, code.error()));
    return 1;
  }
  (void)elog->Info(kEventId, fmt::format("{} service stopped", name));
  return static_cast<int>(*code);
}

}  // namespace norvan::daemon
