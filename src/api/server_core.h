// Internals of the local API's HTTP server, shared by the server and its platform
// listeners: the per-server state, one client connection (a Beast session over any stream
// socket), and the listener interface with an accept loop for socket acceptors. Only the
// server's own source files include this header; Asio and Beast stay out of the rest.
//
// Threads: everything here runs on the server's one I/O thread, except the routing that a
// session hands to the request pool (see http_server.h).
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/access.h"
#include "api/api.h"
#include "api/router.h"
#include "base/socket.h"
#include "logger/logger.h"

namespace norvan::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

inline constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a connection that sent an unreadable request is drained before it is closed,
// so that the client reads the error instead of a reset.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 1 << 20;
// Connections refused for their caller's cap that may be answering at once; they take no
// connection slot, and beyond this number a refused connection is closed without a word.
inline constexpr int kMaxRefusalsInFlight = 8;

// The text of a system error as the C library words it, in lower case.
std::string errorText(const error_code& ec);
// Fills `parser` with the server's limits.
void applyLimits(RequestParser& parser, const ServerLimits& limits);
// The reply to a request that could not be read; nullopt when the connection just ended.
std::optional<Response> readFailureReply(const error_code& ec);
Request toRequest(HttpRequest& req, ContextPtr ctx, Caller caller);
HttpResponse toHttpResponse(Response& r, bool keepAlive);
// Errors after which accepting goes on after a pause (out of descriptors, aborted handshakes).
bool isTemporaryAcceptError(const error_code& ec);

// ---- Shared state of one running server -------------------------------------------------

class Connection;

// What the accept loop needs from the server; one per running server.
struct ServerCore {
  ServerCore(RequestHandler h, const ServerLimits& l)
      : handler(std::move(h)), limits(l), pool(static_cast<std::size_t>(std::max(1, l.requestThreads))) {}

  RequestHandler handler;
  const ServerLimits limits;
  asio::io_context ioc{1};
  asio::thread_pool pool;
  CancelableContext serverCtx = WithCancel(Context::Background());

  // I/O thread only.
  int active = 0;
  std::map<std::string, int> perCaller;  // open connections per Caller::identity
  int refusals = 0;                      // refused connections still answering
  std::list<std::weak_ptr<Connection>> connections;
  std::function<void()> resumeAccept;  // set while accepting waits for a free slot
  bool closing = false;

  // Runs `next` now if a connection slot is free, else once one frees up.
  void whenSlotFree(std::function<void()> next) {
    if (active < limits.maxConnections) {
      next();
    } else {
      resumeAccept = std::move(next);
    }
  }
  void connectionEnded(std::list<std::weak_ptr<Connection>>::iterator it, bool refused) {
    connections.erase(it);
    if (refused) {
      --refusals;
      return;
    }
    --active;
    if (resumeAccept && !closing) asio::post(ioc, std::exchange(resumeAccept, nullptr));
  }
};

// ---- One client connection ------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual void Close() = 0;
};

template <class Stream>
class Session final : public Connection {
 public:
  Session(ServerCore& core, Stream stream, Caller caller)
      : core_(core), stream_(std::move(stream)), timer_(core.ioc), caller_(std::move(caller)) {}

  void Start() {
    registration_ = core_.connections.insert(core_.connections.end(), this->weak_from_this());
    if (!caller_.identity.empty()) {
      int& held = core_.perCaller[caller_.identity];
      if (held >= core_.limits.maxConnectionsPerCaller) {
        if (held == 0) core_.perCaller.erase(caller_.identity);
        return refuse();
      }
      ++held;
      counted_ = true;
    }
    ++core_.active;
    readRequest();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    stream_.shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.close(ignored);
    if (counted_) {
      auto it = core_.perCaller.find(caller_.identity);
      if (it != core_.perCaller.end() && --it->second <= 0) core_.perCaller.erase(it);
    }
    core_.connectionEnded(registration_, refused_);
  }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(this->shared_from_this()); }

  // Closes the socket when `d` passes before the pending operation completes.
  void arm(Duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = self()](const error_code& ec) {
      // A completion queued just before the timer was re-armed for the next phase.
      if (ec || self->closed_ || self->timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      error_code ignored;
      self->stream_.close(ignored);
    });
  }

  // A connection beyond its caller's share: answered 429 (and drained briefly, so that a
  // client still sending its request reads the answer rather than a reset), outside the
  // connection slots so that refusals never crowd out other callers.
  void refuse() {
    refused_ = true;
    if (core_.refusals >= kMaxRefusalsInFlight) {
      ++core_.refusals;  // Close counts it down again
      return Close();
    }
    ++core_.refusals;
    write(TooManyConnections(), /*keepAlive=*/false, /*linger=*/true);
  }

  void readRequest() {
    parser_.emplace();
    applyLimits(*parser_, core_.limits);
    arm(core_.limits.readTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](const error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (ec) return onReadError(ec);
    auto expect = parser_->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      asio::async_write(stream_, asio::buffer(k100Continue),
                        [self = self()](const error_code& wec, std::size_t) {
                          if (wec) return self->Close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = self()](const error_code& ec, std::size_t) { self->onRequest(ec); });
  }

  void onReadError(const error_code& ec) {
    timer_.cancel();
    if (closed_) return;
    if (auto reply = readFailureReply(ec); reply && stream_.is_open()) {
      return write(std::move(*reply), /*keepAlive=*/false, /*linger=*/true);
    }
    Close();
  }

  void onRequest(const error_code& ec) {
    if (ec) return onReadError(ec);
    timer_.cancel();
    HttpRequest req = parser_->release();
    bool keepAlive = req.keep_alive();
    auto [ctx, cancel] = WithCancel(core_.serverCtx.ctx);
    cancel_ = cancel;
    watchClient();
    asio::post(core_.pool, [self = self(), r = toRequest(req, ctx, caller_), keepAlive]() mutable {
      // An exception must not reach the pool: it would end the process.
      Response resp = HandleGuarded(self->core_.handler, r);
      asio::io_context& ioc = self->core_.ioc;
      asio::post(ioc, [self = std::move(self), resp = std::move(resp), keepAlive]() mutable {
        self->onHandled(std::move(resp), keepAlive);
      });
    });
  }

  // While a callback runs, ends the request's context if the client hangs up. Streams that
  // cannot wait for readiness (Windows pipe handles) are not watched: their callbacks run to
  // the end.
  void watchClient() {
    if constexpr (requires { stream_.async_wait(asio::socket_base::wait_read, [](const error_code&) {}); }) {
      stream_.async_wait(asio::socket_base::wait_read, [self = self()](const error_code& ec) {
        if (ec || !self->cancel_) return;
        char byte;
        auto n = ::recv(self->stream_.native_handle(), &byte, 1, MSG_PEEK | kMsgDontWait);
        if (n > 0) return;  // the next request of a pipelining client
        if (n < 0 && IsRetryableSocketError(LastSocketError())) return self->watchClient();
        self->cancel_();
      });
    }
  }

  void onHandled(Response resp, bool keepAlive) {
    if (cancel_) std::exchange(cancel_, nullptr)();
    if (closed_) {
      runAfterWrite(resp);
      return;
    }
    error_code ignored;
    stream_.cancel(ignored);  // the client watch
    write(std::move(resp), keepAlive && !core_.closing, /*linger=*/false);
  }

  void write(Response resp, bool keepAlive, bool linger) {
    afterWrite_ = std::move(resp.afterWrite);
    response_ = toHttpResponse(resp, keepAlive);
    arm(core_.limits.writeTimeout);
    http::async_write(stream_, *response_, [self = self(), keepAlive, linger](const error_code& ec, std::size_t) {
      self->onWritten(ec, keepAlive, linger);
    });
  }

  void onWritten(const error_code& ec, bool keepAlive, bool linger) {
    timer_.cancel();
    response_.reset();
    if (afterWrite_) asio::post(core_.pool, guarded(std::exchange(afterWrite_, nullptr)));
    if (closed_) return;
    if (ec || core_.closing) return Close();
    if (keepAlive) return readRequest();
    if (linger) return lingeringClose();
    Close();
  }

  void runAfterWrite(Response& resp) {
    if (resp.afterWrite) asio::post(core_.pool, guarded(std::move(resp.afterWrite)));
  }

  // After-write actions run on the pool too, where an exception would end the process.
  static std::function<void()> guarded(std::function<void()> action) {
    return [action = std::move(action)] {
      try {
        action();
      } catch (const std::exception& e) {
        logger::Error("API: action after a reply failed: {}", logger::Clip(e.what()));
      } catch (...) {
        logger::Error("API: action after a reply failed: unknown exception");
      }
    };
  }

  // Stops sending and reads what the client still sends for a short while, so that it
  // sees the error reply rather than a reset.
  void lingeringClose() {
    error_code ignored;
    stream_.shutdown(asio::socket_base::shutdown_send, ignored);
    arm(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = self()](const error_code& ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->closed_ || self->drained_ > kLingerBytes) return self->Close();
      self->drain();
    });
  }

  ServerCore& core_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<HttpResponse> response_;
  std::function<void()> afterWrite_;
  std::function<void()> cancel_;
  std::list<std::weak_ptr<Connection>>::iterator registration_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
  Caller caller_;
  bool counted_ = false;  // in core_.perCaller
  bool refused_ = false;  // in core_.refusals, not core_.active
  bool closed_ = false;
};

// ---- Listeners --------------------------------------------------------------------------

// A source of client connections. The Unix socket and TCP listeners share the accept loop
// below; the Windows named pipe listener is a sibling that hands over pipe handles.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Start(ServerCore& core) = 0;
  // On the I/O thread: stop accepting.
  virtual void Close() = 0;
  // After the I/O thread has ended: release what outlives the socket (the socket file).
  virtual void Release() {}
  virtual std::string Address() const = 0;
};

template <class Protocol>
class AcceptLoop final : public Listener {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;
  // Who is at the other end of an accepted socket.
  using Identify = std::function<Caller(Socket&)>;

  AcceptLoop(std::unique_ptr<Acceptor> acceptor, std::string address, Identify identify)
      : acceptor_(std::move(acceptor)), address_(std::move(address)), identify_(std::move(identify)) {}

  void Start(ServerCore& core) override {
    core_ = &core;
    backoffTimer_.emplace(core.ioc);
    accept();
  }

  void Close() override {
    error_code ignored;
    acceptor_->close(ignored);
    if (backoffTimer_) backoffTimer_->cancel();
  }

  std::string Address() const override { return address_; }

 protected:
  void accept() {
    core_->whenSlotFree([this] {
      acceptor_->async_accept([this](const error_code& ec, Socket socket) { onAccept(ec, std::move(socket)); });
    });
  }

  void onAccept(const error_code& ec, Socket socket) {
    if (ec == asio::error::operation_aborted || core_->closing) return;
    if (ec) {
      if (isTemporaryAcceptError(ec)) return retryLater();
      logger::Error("HTTP server error: accept {}: {}", address_, errorText(ec));
      return;
    }
    backoff_ = {};
    Caller caller = identify_(socket);
    std::make_shared<Session<Socket>>(*core_, std::move(socket), std::move(caller))->Start();
    accept();
  }

  // Like a busy server should: back off while the process is out of descriptors.
  void retryLater() {
    backoff_ = backoff_ == Duration{} ? std::chrono::milliseconds(5) : std::min<Duration>(backoff_ * 2, std::chrono::seconds(1));
    backoffTimer_->expires_after(backoff_);
    backoffTimer_->async_wait([this](const error_code& ec) {
      if (!ec) accept();
    });
  }

  ServerCore* core_ = nullptr;
  std::unique_ptr<Acceptor> acceptor_;
  std::string address_;
  Identify identify_;
  std::optional<asio::steady_timer> backoffTimer_;
  Duration backoff_{};
};

// A listener over the platform's local endpoint (a Unix socket on Linux, a named pipe on
// Windows) at `path`, identifying callers under `policy`; the error is the platform
// listener's.
Result<std::unique_ptr<Listener>> NewLocalListener(const std::string& path, asio::io_context& ioc,
                                                   const AccessPolicy& policy);

}  // namespace norvan::api::server
