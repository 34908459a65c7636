// Windows backend of the permission check: creating a Wintun adapter and changing the
// interface's addresses and routes need an elevated (administrator or LocalSystem) token.
#include <windows.h>

#include "base/win32.h"
#include "device/permissions.h"
#include "logger/logger.h"

namespace norvan::device {

Status CheckNativeInterfacePermissions() {
  logger::Debug("Checking native Wintun interface permissions on Windows");
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return Fail(win::LastError("OpenProcessToken"));
  win::UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return Fail(win::LastError("GetTokenInformation"));
  }
  if (elevation.TokenIsElevated == 0) {
    return Fail(
        "insufficient permissions to create native Wintun interface: process is not elevated (administrator "
        "privileges required)");
  }
  return {};
}

}  // namespace norvan::device
