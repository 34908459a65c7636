// Windows backend of the local endpoints: named pipes. The listening side is the local API's
// pipe listener (it needs the event loop's overlapped I/O); here are the names and the
// client side.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/clock.h"
#include "base/win32.h"

namespace norvan::platform {

namespace {
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// How long a client waits for a free pipe instance when every one is busy.
constexpr DWORD kBusyWaitMs = 2000;
}  // namespace

std::string LocalSocketPath(std::string_view name) {
  if (name.starts_with('\\')) return std::string(name);
  return std::string(kPipePrefix) + std::string(name);
}

Result<UniqueFd> DialLocal(const std::string& path) {
  std::wstring wpath = win::Widen(path);
  auto deadline = MonoClock::now() + std::chrono::milliseconds(kBusyWaitMs);
  HANDLE h = INVALID_HANDLE_VALUE;
  while (true) {
    // Identification only: the server may learn who we are but cannot act as us.
    h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD err = ::GetLastError();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now()).count();
    if (err != ERROR_PIPE_BUSY || left <= 0) return Fail(win::ErrorFor(fmt::format("dial pipe {}", path), err));
    // Every instance is taken: wait for the server to offer the next one, then race for it.
    if (!::WaitNamedPipeW(wpath.c_str(), static_cast<DWORD>(left))) {
      DWORD werr = ::GetLastError();
      if (werr != ERROR_SEM_TIMEOUT && werr != ERROR_FILE_NOT_FOUND) {
        return Fail(win::ErrorFor(fmt::format("dial pipe {}", path), werr));
      }
    }
  }
  // The caller gets a C runtime descriptor over the pipe handle (synchronous reads and
  // writes; _get_osfhandle gives the handle back), so the interface stays the same on
  // both systems.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(ErrnoError(fmt::format("dial pipe {}", path), errno));
  }
  return UniqueFd(fd);
}

bool RemoveStaleLocalSocket(const std::string&) { return false; }

}  // namespace norvan::platform
