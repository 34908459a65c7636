// The service process's side of the service manager: the start parameters, the status it
// reports, and the control requests (stop, shutdown, interrogate) it receives. The shape is
// that of a Windows service's control handler, so the daemon's Execute is written once.
//
// On Windows this is the service control dispatcher: a process is the service when its
// parent is the control manager (services.exe); start parameters arrive with the start.
//
// On Linux a process runs as the service when its environment carries the marker that only
// the systemd unit and the supervisor set. SIGTERM and SIGINT become stop requests; states
// go to systemd (sd_notify) or to the supervisor's status file.
//
// Threads: RunServiceDispatcher blocks SIGTERM/SIGINT in the calling thread (so call it before
// any thread is started), runs Execute on the calling thread, and owns a signal thread and a
// status thread for the duration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "platform/service_manager.h"

namespace norvan::platform {

// The environment variable whose value names the service this process runs as.
inline constexpr const char* kServiceMarkerEnv = "NORVAN_SERVICE";

enum class ServiceCommand : uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4, Shutdown = 5 };

inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
};

struct ChangeRequest {
  ServiceCommand cmd;
  ServiceStatus current;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service: reports states on `changes`, answers `requests`, returns when the
  // service is to stop, with (service-specific exit code flag, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Channel<ChangeRequest>& requests,
                                            Channel<ServiceStatus>& changes) = 0;
};

// True when this process was started by the service manager as a service.
bool IsRunningAsService();

// Runs `handler` as the service `name`: its first argument is the service name, followed by
// the start parameters of this start, if any. Returns when Execute has returned, with the
// exit code it gave (the process's exit status on Linux, where the service manager restarts
// a service that ends with a non-zero one).
Result<uint32_t> RunServiceDispatcher(const std::string& name, ServiceHandler& handler);

// Start parameters travel from the console to the service process through a file beside
// the registration, readable by root only; the service takes (reads and removes) it
// (Linux only: the Windows service manager hands them over itself).
Status WriteStartParameters(const std::string& stateDir, const std::string& name,
                            const std::vector<std::string>& args);
std::vector<std::string> TakeStartParameters(const std::string& stateDir, const std::string& name);

// Where a service process without systemd reports its state ("start-pending", "running",
// "stop-pending", "stopped"); one file per process, so that only the supervised process's own
// report counts.
std::string ServiceStatusFile(const std::string& stateDir, const std::string& name, long pid);

}  // namespace norvan::platform
