// The service process: runService opens the event log and hands control to the service
// dispatcher; Execute answers the service manager (start pending, running, stop), chooses
// the run's arguments (start parameters, else the saved ones) and runs the daemon through
// runClient, which turns a stop into an interrupt signal for the run.
//
// Threads: Execute on the dispatcher's thread; runClient on a thread of its own, which runs
// the daemon on a further thread next to a signal watcher. A run that outlives the 10 s grace
// after a stop is abandoned: the objects it uses are shared so that it can run on until the
// process exits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task_group.h"
#include "daemon/run.h"
#include "platform/event_log.h"
#include "platform/service_host.h"

namespace norvan::daemon {

class clientService : public platform::ServiceHandler, public std::enable_shared_from_this<clientService> {
 public:
  clientService(std::shared_ptr<platform::EventLog> elog, RunOptions options);

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Channel<platform::ChangeRequest>& requests,
                                    Channel<platform::ServiceStatus>& changes) override;

  void runClient();

  // The arguments Execute chose for the run.
  std::vector<std::string> args() const;

 private:
  void info(const std::string& text);
  void error(const std::string& text);

  std::shared_ptr<platform::EventLog> elog_;
  RunOptions options_;
  Duration stopGrace_ = std::chrono::seconds(10);
  mutable std::mutex mu_;
  // The service-level cancellation: made before the run starts, so that a stop arriving at
  // once still reaches it.
  std::optional<CancelableContext> service_;
  CancelableContext serviceContext();
  std::vector<std::string> args_;
  // The runner of the daemon. It holds this object, so the group is destroyed either by the
  // runner itself or after it ended: an abandoned run is never waited for.
  TaskGroup runner_;
};

// The run's arguments: the start parameters after the service name, else the saved ones.
// Every step is written to the event log (with credentials redacted).
std::vector<std::string> ChooseRunArgs(const std::vector<std::string>& startParams, platform::EventLog& elog);

// Runs the service host until the service manager stops it; returns the process's exit
// status (non-zero when the service failed, so that the service manager restarts it).
int runService(const std::string& name, const RunOptions& options);

}  // namespace norvan::daemon
