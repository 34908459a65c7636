#include "platform/file_lock.h"

#include <windows.h>

#include "base/win32.h"

namespace norvan::platform {

struct FileLock::Handle {
  win::UniqueHandle file;
};

FileLock::FileLock(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::TryLock(const std::string& path) {
  // Without sharing, nobody else opens the file while this handle is open; the system
  // closes it when the process ends.
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return Failf("{} is locked by another process", path);
    return Fail(win::ErrorFor("open " + path, err));
  }
  return FileLock(std::make_unique<Handle>(Handle{win::UniqueHandle(h)}));
}

}  // namespace norvan::platform
