// The Windows local endpoint of the API: a named pipe that every local user may use (the
// desktop application runs as the user while the daemon runs as LocalSystem), refusing
// clients from other machines, in byte mode.
//
// The security descriptor stays as it is: every local user may connect and drive the
// daemon, since the desktop application runs as the signed-in user. Each connection's
// account (the SID of the client process's user) still counts against the per-caller cap.
//
// One pipe instance always waits for the next client: when a client connects, the next
// instance is created before the connected one is handed to a session, so the name never
// disappears while the server runs. Connecting is ConnectNamedPipe on an overlapped handle
// that the I/O thread's completion port watches.
//
// Threads: the I/O thread only, like the other listeners.
#include "api/server_core.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "base/win32.h"

namespace norvan::api::server {
namespace {

// Generic all to Everyone and to the owner.
constexpr const wchar_t* kPipeSecurity = L"D:(A;;GA;;;WD)(A;;GA;;;OW)";
constexpr DWORD kPipeBufferSize = 64 * 1024;

// A connected pipe instance as the session's stream. Pipes have no half-close, so a
// shutdown does nothing and the session's close ends the connection; what was written
// before stays readable for the client.
class PipeStream {
 public:
  using executor_type = asio::windows::stream_handle::executor_type;

  explicit PipeStream(asio::windows::stream_handle handle) : handle_(std::move(handle)) {}
  PipeStream(PipeStream&&) = default;
  PipeStream& operator=(PipeStream&&) = default;

  executor_type get_executor() { return handle_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return handle_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return handle_.async_write_some(buffers, std::forward<Token>(token));
  }

  void shutdown(asio::socket_base::shutdown_type, error_code& ec) { ec = {}; }
  void close(error_code& ec) { handle_.close(ec); }
  void cancel(error_code& ec) { handle_.cancel(ec); }
  bool is_open() const { return handle_.is_open(); }

 private:
  asio::windows::stream_handle handle_;
};

// The account of the process at the other end of a connected pipe instance; "unknown" when
// it cannot be read, so that such clients share one cap.
std::string clientAccount(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return "unknown";
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return "unknown";
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken)) return "unknown";
  win::UniqueHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return "unknown";
  std::vector<BYTE> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return "unknown";
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return "unknown";
  std::string sid = win::Narrow(text);
  ::LocalFree(text);
  return sid;
}

Caller pipeCaller(HANDLE pipe) {
  Caller c;
  c.transport = Caller::Transport::Pipe;
  c.identity = clientAccount(pipe);
  return c;
}

Result<win::UniqueHandle> createInstance(const std::string& path, bool first) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(win::ErrorFor("open " + path, ::GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  // The first instance must be ours: a pipe of that name that another process already made
  // would otherwise take our clients.
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = ::CreateNamedPipeW(win::Widen(path).c_str(), openMode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &sa);
  DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::ErrorFor("open " + path, err));
  return win::UniqueHandle(h);
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::string path, asio::io_context& ioc, win::UniqueHandle first) : path_(std::move(path)) {
    pending_.emplace(ioc, first.release());
  }

  void Start(ServerCore& core) override {
    core_ = &core;
    retryTimer_.emplace(core.ioc);
    accept();
  }

  void Close() override {
    closed_ = true;
    error_code ignored;
    if (pending_) pending_->close(ignored);
    if (retryTimer_) retryTimer_->cancel();
  }

  std::string Address() const override { return path_; }

 private:
  // Makes sure an instance waits, then connects it once a connection slot is free.
  void accept() {
    if (closed_) return;
    if (!pending_ || !pending_->is_open()) {
      auto h = createInstance(path_, false);
      if (!h) {
        logger::Error("HTTP server error: accept {}: {}", path_, h.error());
        return retryLater();
      }
      pending_.emplace(core_->ioc, h->release());
    }
    backoff_ = {};
    core_->whenSlotFree([this] { connect(); });
  }

  void connect() {
    if (closed_ || !pending_) return;
    asio::windows::overlapped_ptr op(core_->ioc, [this](const error_code& ec, std::size_t) { onConnect(ec); });
    BOOL ok = ::ConnectNamedPipe(pending_->native_handle(), op.get());
    DWORD err = ::GetLastError();
    if (!ok && err == ERROR_PIPE_CONNECTED) {
      op.complete(error_code(), 0);  // the client came before we asked
    } else if (!ok && err != ERROR_IO_PENDING) {
      op.complete(error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
    } else {
      op.release();  // completes through the completion port
    }
  }

  void onConnect(const error_code& ec) {
    if (ec == asio::error::operation_aborted || closed_ || core_->closing) return;
    if (ec) {
      // ERROR_NO_DATA: the client left before we saw it. The instance is spent either way.
      if (ec.value() != ERROR_NO_DATA) logger::Error("HTTP server error: accept {}: {}", path_, ec.message());
      pending_.reset();
      return accept();
    }
    asio::windows::stream_handle connected = std::move(*pending_);
    pending_.reset();
    Caller caller = pipeCaller(connected.native_handle());
    // The next instance exists before this one is served.
    auto next = createInstance(path_, false);
    if (next) pending_.emplace(core_->ioc, next->release());
    std::make_shared<Session<PipeStream>>(*core_, PipeStream(std::move(connected)), std::move(caller))->Start();
    if (!next) {
      logger::Error("HTTP server error: accept {}: {}", path_, next.error());
      return retryLater();
    }
    accept();
  }

  // As the socket listeners do when out of descriptors: back off and try again.
  void retryLater() {
    backoff_ = backoff_ == Duration{} ? std::chrono::milliseconds(5)
                                      : std::min<Duration>(backoff_ * 2, std::chrono::seconds(1));
    retryTimer_->expires_after(backoff_);
    retryTimer_->async_wait([this](const error_code& ec) {
      if (!ec) accept();
    });
  }

  std::string path_;
  ServerCore* core_ = nullptr;
  std::optional<asio::windows::stream_handle> pending_;
  std::optional<asio::steady_timer> retryTimer_;
  Duration backoff_{};
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Listener>> NewLocalListener(const std::string& path, asio::io_context& ioc,
                                                   const AccessPolicy&) {
  auto first = createInstance(path, true);
  if (!first) return Fail(first.error());
  return std::make_unique<PipeListener>(path, ioc, std::move(*first));
}

}  // namespace norvan::api::server
