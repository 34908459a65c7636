// What every service manager backend shares.
#include "platform/service_manager.h"

#include <algorithm>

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

Duration RestartPolicy::DelayAfter(int failuresInARow) {
  Duration d = kFirstDelay;
  // Stopping at the cap keeps a long run of failures from overflowing the duration. The sixth
  // failure doubles 16 s to 32 s, which the min cuts to 30 s; a count below 1 gives the first
  // delay.
  for (int i = 1; i < failuresInARow && d < kMaxDelay; ++i) d *= 2;
  return std::min(d, kMaxDelay);
}

std::vector<Duration> RestartPolicy::Delays() {
  std::vector<Duration> out;
  // Ends because DelayAfter returns exactly kMaxDelay once capped, so that value is listed once.
  for (int n = 1; out.empty() || out.back() < kMaxDelay; ++n) out.push_back(DelayAfter(n));
  return out;
}

}  // namespace norvan::platform
