// The machine-wide single-instance lock as a named mutex in the global namespace. Holding
// its handle is what counts: the mutex exists while some daemon keeps it open, and a second
// daemon finds it already there.
#include <windows.h>

#include <memory>

#include "daemon/instance_lock.h"
#include "base/win32.h"

namespace norvan::daemon {

std::string InstanceLockFile() { return kInstanceMutexName; }

Result<ReleaseFunc> acquireInstanceLock(const std::string& /*lockPath*/) {
  std::wstring name = win::Widen(kInstanceMutexName);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD err = ::GetLastError();
  if (h == nullptr) return Failf("failed to create mutex: {}", win::ErrorText(err));
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return Fail("instance mutex already held by another process");
  }
  auto held = std::make_shared<win::UniqueHandle>(h);
  return ReleaseFunc([held] { held->reset(); });
}

}  // namespace norvan::daemon
