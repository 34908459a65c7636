/*
 * Forwards the shared system calls to the platform layer, the monotonic clock and the thread
 * library. It adds no state or checks, so results and errors reach the caller unchanged; Sleep
 * blocks the calling thread.
 */
#include "desktop/core/system.h"

#include <thread>

#include "platform/paths.h"

namespace norvan::desktop {

Result<std::string> PlatformSystem::ExecutablePath() { return platform::ExecutablePath(); }

Result<platform::ProcessResult> PlatformSystem::Run(const std::vector<std::string>& argv) {
  return platform::RunProcess(argv);
}

Result<int> PlatformSystem::StartDetached(const std::vector<std::string>& argv) { return platform::StartDetached(argv); }

std::string PlatformSystem::LookPath(std::string_view name) { return platform::LookPath(name); }

MonoTime PlatformSystem::Now() { return MonoClock::now(); }

void PlatformSystem::Sleep(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace norvan::desktop
