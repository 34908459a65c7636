// What every service manager backend shares.
#include "platform/service_manager.h"

namespace norvan::platform {

std::string_view ServiceStateText(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "Starting";
    case ServiceState::StopPending: return "Stopping";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "Continue Pending";
    case ServiceState::PausePending: return "Pause Pending";
    case ServiceState::Paused: return "Paused";
    case ServiceState::Unknown: break;
  }
  return "Unknown";
}

}  // namespace norvan::platform
