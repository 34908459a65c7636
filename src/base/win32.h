// Small Win32 helpers shared by the Windows backends (tunnel device, addresses and routes,
// UDP sockets, the configuration pipe, the registry): error texts for Win32 and Winsock
// error codes, UTF-8 <-> UTF-16 conversion at the API boundary, and an owner for kernel
// handles. Windows builds only; header-only so that every subsystem library can use it
// without a new link dependency.
#pragma once

#ifndef _WIN32
#error "base/win32.h is for the Windows backends only"
#endif

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvan::win {

// The system's text for a Win32 (or Winsock) error code, lower-cased at the start and
// without the trailing period and line end, like the errno texts of the other backends.
inline std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// "op: text" for a Win32 error code; ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND get
// Kind::NotFound, as ENOENT does elsewhere.
inline Error ErrorFor(std::string_view op, DWORD code) {
  ErrorKind kind = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? ErrorKind::NotFound
                                                                                   : ErrorKind::Other;
  if (op.empty()) return Error(ErrorText(code), kind);
  return Error(std::string(op) + ": " + ErrorText(code), kind);
}

// The calling thread's last Win32 error as an Error.
inline Error LastError(std::string_view op) { return ErrorFor(op, GetLastError()); }

inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Owns a kernel handle (event, pipe, token); closed when the owner goes away. Both null and
// INVALID_HANDLE_VALUE count as empty, since Win32 functions use either to say "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace norvan::win
