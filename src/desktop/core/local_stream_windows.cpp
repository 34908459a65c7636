// Windows backend of LocalStream: the daemon's named pipe opened for overlapped I/O, so that
// every read and write can be abandoned at the deadline (CancelIoEx) instead of blocking in
// a synchronous call that nothing can interrupt.
#include "desktop/core/local_stream.h"

#include <windows.h>

#include <algorithm>

#include "base/win32.h"

namespace norvan::desktop {

struct LocalStream::Impl {
  win::UniqueHandle pipe;
  win::UniqueHandle event;
  std::string path;
};

namespace {

DWORD millisLeft(MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

// Finishes one overlapped operation: waits for it until the deadline and cancels it after.
// `bytes` is the count moved; `error` the system's code (0 on success, WAIT_TIMEOUT when the
// deadline passed).
struct Outcome {
  DWORD bytes = 0;
  DWORD error = 0;
};

Outcome finish(LocalStream::Impl& s, OVERLAPPED& ov, BOOL started, MonoTime deadline) {
  Outcome out;
  if (!started) {
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return {0, err};
    if (::WaitForSingleObject(s.event.get(), millisLeft(deadline)) != WAIT_OBJECT_0) {
      ::CancelIoEx(s.pipe.get(), &ov);
      // The cancelled operation must be over before its OVERLAPPED goes away.
      ::GetOverlappedResult(s.pipe.get(), &ov, &out.bytes, TRUE);
      return {0, WAIT_TIMEOUT};
    }
  }
  if (!::GetOverlappedResult(s.pipe.get(), &ov, &out.bytes, FALSE)) out.error = ::GetLastError();
  return out;
}

Error ioError(std::string_view op, DWORD err) {
  if (err == WAIT_TIMEOUT) return Error(fmt::format("{}: i/o timeout", op), ErrorKind::Timeout);
  return win::ErrorFor(op, err);
}

}  // namespace

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

Result<LocalStream> LocalStream::Dial(const std::string& path, MonoTime deadline) {
  std::string op = fmt::format("dial pipe {}", path);
  std::wstring wpath = win::Widen(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  while (true) {
    // Identification only: the daemon may learn who we are but cannot act as us.
    h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD err = ::GetLastError();
    DWORD left = millisLeft(deadline);
    if (err != ERROR_PIPE_BUSY) return Fail(win::ErrorFor(op, err));
    if (left == 0) return Fail(Error(op + ": i/o timeout", ErrorKind::Timeout));
    // Every instance is taken: wait for the next one, then race for it.
    ::WaitNamedPipeW(wpath.c_str(), left);
  }
  auto impl = std::make_unique<Impl>();
  impl->pipe = win::UniqueHandle(h);
  impl->event = win::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->event) return Fail(win::ErrorFor(op, ::GetLastError()));
  impl->path = path;
  return LocalStream(std::move(impl));
}

Status LocalStream::WriteAll(std::string_view data, MonoTime deadline) {
  std::string op = fmt::format("write pipe {}", impl_->path);
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = impl_->event.get();
    ::ResetEvent(ov.hEvent);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    BOOL ok = ::WriteFile(impl_->pipe.get(), data.data(), chunk, nullptr, &ov);
    Outcome r = finish(*impl_, ov, ok, deadline);
    if (r.error != 0) return Fail(ioError(op, r.error));
    data.remove_prefix(r.bytes);
  }
  return {};
}

Result<std::size_t> LocalStream::Read(std::span<char> buf, MonoTime deadline) {
  std::string op = fmt::format("read pipe {}", impl_->path);
  OVERLAPPED ov{};
  ov.hEvent = impl_->event.get();
  ::ResetEvent(ov.hEvent);
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20));
  BOOL ok = ::ReadFile(impl_->pipe.get(), buf.data(), want, nullptr, &ov);
  Outcome r = finish(*impl_, ov, ok, deadline);
  // The daemon closing its end after the reply is the end of the stream.
  if (r.error == ERROR_BROKEN_PIPE || r.error == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
  if (r.error != 0) return Fail(ioError(op, r.error));
  return static_cast<std::size_t>(r.bytes);
}

}  // namespace norvan::desktop
