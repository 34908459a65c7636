// Windows backend of the configuration channel: the named pipe
// \\.\pipe\ProtectedPrefix\Administrators\WireGuard\<interface> in byte mode, whose security
// descriptor lets only LocalSystem and Administrators open it (and, under the protected
// prefix, only an administrator create it), local clients only.
//
// The listener always keeps one pipe instance waiting: Accept connects it (overlapped, so
// Close can end the wait), hands it out and creates the next one. A connection's reads and
// writes are overlapped too and also wait for the server's stop event, so Server::Close ends
// them even while a client sends nothing or reads nothing.
//
// Threads: as on the other platforms, one accept thread and one thread per connection, all
// joined by Server::Close. Locks: Listener::mu_ guards closed_; Server::mu_ the connections.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/win32.h"
#include "wireguard/uapi/protocol.h"
#include "wireguard/uapi/uapi.h"

namespace norvan::wg::uapi {
namespace {

constexpr DWORD kPipeBuffer = 4096;
// Owner LocalSystem; a protected DACL granting all access to LocalSystem and Administrators.
constexpr wchar_t kPipeSecurity[] = L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Overlapped I/O on one handle that gives up when `stop` (may be null) is set.
class PipeIO final : public ByteStream {
 public:
  PipeIO(HANDLE pipe, HANDLE stop) : pipe_(pipe), stop_(stop), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    ov_.hEvent = event_.get();
  }

  // Bytes read (0 at the end of the stream or when stopped).
  std::size_t Read(char* buf, std::size_t size) override {
    DWORD n = 0;
    return complete(ReadFile(pipe_, buf, static_cast<DWORD>(size), nullptr, &ov_), &n) ? n : 0;
  }

  bool WriteAll(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      if (!complete(WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov_), &n) || n == 0) {
        return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  // Waits for the operation just started; false on failure or stop (the operation is then
  // cancelled and waited for, so the OVERLAPPED is free again).
  bool complete(BOOL started, DWORD* n) {
    if (!event_) return false;
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE handles[2] = {event_.get(), stop_};
    DWORD count = stop_ != nullptr ? 2 : 1;
    DWORD rc = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (rc != WAIT_OBJECT_0) CancelIoEx(pipe_, &ov_);
    BOOL ok = GetOverlappedResult(pipe_, &ov_, n, TRUE);
    ResetEvent(event_.get());
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    return ok && rc == WAIT_OBJECT_0;
  }

  HANDLE pipe_;
  HANDLE stop_;
  win::UniqueHandle event_;
  OVERLAPPED ov_{};
};

// Serves one connection until the client closes it or `stop` is set; closes the handle.
void serve(IpcDevice& device, HANDLE pipe, HANDLE stop) {
  {
    PipeIO io(pipe, stop);
    ServeRequests(device, io);
  }
  // Closing our end (without disconnecting, which would discard what the client has not
  // read yet) lets the client read the last reply and then see the end of the stream.
  CloseHandle(pipe);
}

// A new instance of the listener's pipe; the first one must not exist yet.
HANDLE createInstance(const std::wstring& path, void* security, bool first) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), security, FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeW(path.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
}

}  // namespace

struct Listener::Native {
  HANDLE pipe;                    // the instance waiting for the next client
  HANDLE closeEvent;              // set by Close
  PSECURITY_DESCRIPTOR security;  // the pipe's, for every new instance
  bool accepting = false;         // an Accept owns pipe (guarded by Listener::mu_)
};

struct Server::Native {
  HANDLE stop;  // set by Close: ends every connection's waits
};

Result<std::string> SocketPath(std::string_view name, std::string_view directory) {
  // The name becomes the last component of a pipe path: no separators, no dots-only names;
  // adapter names are at most 127 characters.
  if (name.empty() || name.size() > 127 || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Failf("invalid interface name {}", name);
  }
  return fmt::format("{}\\{}", directory, name);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view interfaceName, std::string_view directory) {
  auto path = SocketPath(interfaceName, directory);
  if (!path) return Fail(path.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(win::LastError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
  }
  const std::wstring wpath = win::Widen(*path);
  // Someone already serves the name when an instance exists, free or busy. The first-instance
  // flag below says the same where it is enforced; this check needs no connection.
  if (WaitNamedPipeW(wpath.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    LocalFree(sd);
    return Failf("UAPI socket {} is in use by another process", *path);
  }
  HANDLE pipe = createInstance(wpath, sd, true);
  if (pipe == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    LocalFree(sd);
    // The first-instance flag fails this way when another process already serves the name.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
      return Failf("UAPI socket {} is in use by another process", *path);
    }
    return Fail(win::ErrorFor(fmt::format("open {}", *path), err));
  }
  HANDLE closeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closeEvent == nullptr) {
    Error err = win::LastError("CreateEvent");
    CloseHandle(pipe);
    LocalFree(sd);
    return Fail(err);
  }
  return std::unique_ptr<Listener>(new Listener(std::unique_ptr<Native>(new Native{pipe, closeEvent, sd}), *path));
}

Result<std::unique_ptr<Listener>> Listener::FromFD(int /*fd*/) {
  return Fail("inherited configuration descriptors are not supported on Windows");
}

Listener::Listener(std::unique_ptr<Native> native, std::string path)
    : native_(std::move(native)), path_(std::move(path)) {}

Listener::~Listener() {
  Close();
  if (native_->pipe != nullptr && native_->pipe != INVALID_HANDLE_VALUE) CloseHandle(native_->pipe);
  if (native_->closeEvent != nullptr) CloseHandle(native_->closeEvent);
  if (native_->security != nullptr) LocalFree(native_->security);
}

Result<ConnHandle> Listener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || native_->accepting) return Fail(ErrClosed());
    native_->accepting = true;
  }
  // Whatever way this call ends, the waiting instance is the listener's again; once closed, the waiting
  // instance goes too, so the name disappears with the listener.
  struct Release {
    Listener* l;
    ~Release() {
      std::lock_guard lock(l->mu_);
      l->native_->accepting = false;
      if (l->closed_ && l->native_->pipe != nullptr && l->native_->pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(l->native_->pipe);
        l->native_->pipe = nullptr;
      }
    }
  } release{this};
  const std::wstring wpath = win::Widen(path_);
  win::UniqueHandle connectEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connectEvent) return Fail(win::LastError("CreateEvent"));
  for (;;) {
    if (native_->pipe == nullptr || native_->pipe == INVALID_HANDLE_VALUE) {
      // The previous attempt could not make a new instance; try again.
      native_->pipe = createInstance(wpath, native_->security, false);
      if (native_->pipe == INVALID_HANDLE_VALUE) return Fail(win::LastError("CreateNamedPipe"));
    }
    OVERLAPPED ov{};
    ov.hEvent = connectEvent.get();
    ResetEvent(connectEvent.get());
    bool connected = ConnectNamedPipe(native_->pipe, &ov) != 0;
    DWORD err = connected ? ERROR_SUCCESS : GetLastError();
    if (!connected && err == ERROR_IO_PENDING) {
      HANDLE handles[2] = {connectEvent.get(), native_->closeEvent};
      DWORD rc = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (rc != WAIT_OBJECT_0) CancelIoEx(native_->pipe, &ov);
      DWORD unused = 0;
      connected = GetOverlappedResult(native_->pipe, &ov, &unused, TRUE) != 0;
      err = connected ? ERROR_SUCCESS : GetLastError();
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrClosed());
    }
    // A client that connected between the instance's creation and ConnectNamedPipe.
    if (!connected && err == ERROR_PIPE_CONNECTED) connected = true;
    if (!connected) {
      // The client went away before we saw it (ERROR_NO_DATA): drop this instance and wait
      // on a fresh one.
      CloseHandle(native_->pipe);
      native_->pipe = nullptr;
      if (err != ERROR_NO_DATA && err != ERROR_OPERATION_ABORTED) return Fail(win::ErrorFor("accept", err));
      continue;
    }
    HANDLE client = native_->pipe;
    native_->pipe = createInstance(wpath, native_->security, false);  // retried by the next Accept on failure
    return client;
  }
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (native_->closeEvent != nullptr) SetEvent(native_->closeEvent);
  // An Accept in progress closes the instance itself when it returns.
  if (!native_->accepting && native_->pipe != nullptr && native_->pipe != INVALID_HANDLE_VALUE) {
    CloseHandle(native_->pipe);
    native_->pipe = nullptr;
  }
}

void ServeConnection(IpcDevice& device, ConnHandle fd) { serve(device, fd, nullptr); }

Server::Server(IpcDevice& device, std::unique_ptr<Listener> listener, logger::WireGuardLogger log)
    : device_(device), listener_(std::move(listener)), log_(std::move(log)) {
  native_.reset(new Native{CreateEventW(nullptr, TRUE, FALSE, nullptr)});
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() { Close(); }

void Server::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (!conn.error().Is(ErrorKind::Closed)) log_.Errorf("UAPI: accept failed: {}", conn.error());
      return;
    }
    std::lock_guard lock(mu_);
    reapLocked();
    if (closed_ || native_->stop == nullptr) {
      CloseHandle(*conn);
      if (closed_) return;
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    HANDLE pipe = *conn;
    HANDLE stop = native_->stop;
    std::thread t([this, pipe, stop, done] {
      serve(device_, pipe, stop);
      *done = true;
    });
    // The thread owns and closes the handle; the entry only tracks the thread.
    connections_.push_back(Connection{pipe, std::move(t), std::move(done)});
  }
}

void Server::reapLocked() {
  std::erase_if(connections_, [](Connection& c) {
    if (!*c.done) return false;
    c.thread.join();
    return true;
  });
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (native_->stop != nullptr) SetEvent(native_->stop);  // ends every connection's reads and writes
  }
  listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Connection> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.thread.join();
  if (native_->stop != nullptr) CloseHandle(native_->stop);
  native_->stop = nullptr;
}

}  // namespace norvan::wg::uapi
