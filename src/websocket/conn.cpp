/*
 * Opens one WebSocket connection, directly or through an HTTP proxy and with or without TLS, and
 * offers it as blocking calls. Each connection runs its own I/O thread; callers queue coroutines
 * on it and wait for their results, so the socket, the timers and the state flags are touched
 * there without locks. Deadlines are timers that record a timeout and close the socket, which
 * fails whatever is pending, and the error builders then read the flags to tell why. Closing is
 * final: a new connection needs a new object.
 */
#include "websocket/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/netip.h"
#include "websocket/trust_store.h"
#include "websocket/url.h"

namespace norvan::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// The names carry their own leading space, so an unlisted code such as 4001 simply gives
// "websocket: close 4001".
std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

// For 1006 and "unexpected EOF" the message is "websocket: close 1006 (abnormal closure):
// unexpected EOF". The code and text also travel as a payload, so callers need not parse the
// message.
Error MakeCloseError(int code, std::string text) {
  std::string msg = fmt::format("websocket: close {}{}", code, closeCodeName(code));
  if (!text.empty()) msg += ": " + text;
  return Error(std::move(msg)).WithPayload(CloseError(code, std::move(text)));
}

// The blocking interface of one connection, implemented once per stream type.
struct Conn::Impl {
  // Conn deletes the stream-specific object through this base, and that destructor is what stops
  // the I/O thread.
  virtual ~Impl() = default;
  virtual Status Dial(const DialOptions& options, const URL& target, const std::optional<URL>& proxy) = 0;
  virtual Result<Frame> Read() = 0;
  virtual void SetReadTimeout(Duration timeout) = 0;
  virtual void SetPongHandler(std::function<void()> handler) = 0;
  virtual Status WriteText(std::string text, Duration timeout) = 0;
  virtual Status WritePing(Duration timeout) = 0;
  virtual Status WriteClose(uint16_t code, Duration timeout) = 0;
  virtual void Close() = 0;
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Upper bound of one read step; a longer message is gathered over several steps.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::string base64(std::string_view in) {
  // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 4 * 2 + 1 = 9. The returned length, 8 here, leaves the NUL out, so the
  // resize below drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hostPortFor(const URL& u) {
  return JoinHostPort(u.host, std::to_string(u.EffectivePort()));
}

template <class NextLayer>
class WsConn final : public Conn::Impl {
  static constexpr bool kTLS = std::is_same_v<NextLayer, TlsStream>;

 public:
  // The stream is built before the thread starts, because the thread may use any member from its
  // first moment.
  explicit WsConn(std::size_t maxMessage)
      : work_(ioc_.get_executor()),
        resolver_(ioc_),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        dialTimer_(ioc_),
        maxMessage_(maxMessage) {
    if constexpr (kTLS) {
      // The TLS stream keeps a reference to this context, so the context has to be filled in
      // first.
      tls_.emplace(ssl::context::tls_client);
      UseSystemTrustStore(tls_->native_handle());
      // Leaves TLS 1.2 as the oldest version that can be negotiated.
      tls_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~WsConn() override {
    // Order matters: closing fails the pending operations, dropping the work guard lets run()
    // return once their handlers have finished, and join then waits for that. Without the close, a
    // pending read could keep the thread running. It must not run on the I/O thread, which cannot
    // join itself.
    Close();
    work_.reset();
    thread_.join();
  }

  Status Dial(const DialOptions& options, const URL& target, const std::optional<URL>& proxy) override {
    // A cancellation may fire on another thread while the dial finishes; the hook is
    // disarmed under its lock before this object can go away.
    struct CancelHook {
      std::mutex mu;
      WsConn* conn = nullptr;
    };
    auto hook = std::make_shared<CancelHook>();
    hook->conn = this;
    Context::Registration reg;
    if (options.cancel) {
      reg = options.cancel->OnDone([hook] {
        std::lock_guard lock(hook->mu);
        if (WsConn* c = hook->conn) {
          // The cancelling thread only queues the work, since the flag and the socket belong to
          // the I/O thread. The flag is set before closing so that the failing step reports a
          // cancellation and not a plain network error.
          net::post(c->ioc_, [c] {
            c->canceled_ = true;
            c->closeSocket();
          });
        }
      });
    }
    Status st = await<Status>([&] { return dial(options.handshakeTimeout, options.skipTLSVerify, target, proxy); });
    // Once the pointer is cleared under the lock, no later cancellation can reach this object; one
    // already queued still runs before the destructor's join returns. The lock is declared after
    // reg and so released before reg is destroyed.
    std::lock_guard lock(hook->mu);
    hook->conn = nullptr;
    return st;
  }

  Result<Frame> Read() override {
    return await<Result<Frame>>([&] { return readMessage(); });
  }

  void SetReadTimeout(Duration timeout) override {
    // The deadline counts from the call and not from when the I/O thread gets to it. Nothing
    // blocks here, so a pong handler may call this to extend the deadline.
    net::post(ioc_, [this, deadline = MonoClock::now() + timeout] { armReadDeadline(deadline); });
  }

  void SetPongHandler(std::function<void()> handler) override {
    net::post(ioc_, [this, h = std::move(handler)]() mutable { pongHandler_ = std::move(h); });
  }

  Status WriteText(std::string text, Duration timeout) override {
    // Held until the write has finished, so frames from different threads never overlap. The
    // timeout starts only when the write itself does; time spent waiting for this lock is not
    // counted.
    std::lock_guard lock(writeMu_);
    return await<Status>([&] { return write(WriteKind::Text, std::move(text), 0, timeout); });
  }

  Status WritePing(Duration timeout) override {
    std::lock_guard lock(writeMu_);
    return await<Status>([&] { return write(WriteKind::Ping, {}, 0, timeout); });
  }

  // After this the socket is closed, whether or not the peer answered. On a connection that is
  // already closed it returns a Closed error.
  Status WriteClose(uint16_t code, Duration timeout) override {
    std::lock_guard lock(writeMu_);
    return await<Status>([&] { return write(WriteKind::Close, {}, code, timeout); });
  }

  // Drops the connection without sending a close frame. It may be called repeatedly, as the work
  // guard keeps the I/O thread serving the queue until destruction. Called on the I/O thread, for
  // instance from the pong handler, it would wait for itself forever.
  void Close() override {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    net::post(ioc_, [this, done] {
      closeSocket();
      done->set_value();
    });
    f.wait();
  }

 private:
  enum class WriteKind { Text, Ping, Close };

  // Runs a coroutine on the I/O thread and waits for its result.
  template <class T, class MakeCoroutine>
  T await(MakeCoroutine&& make) {
    // Shared with the completion handler, which may still be inside set_value when the
    // waiting thread wakes up.
    auto result = std::make_shared<std::promise<T>>();
    auto f = result->get_future();
    // The arguments are evaluated on the calling thread, but the coroutine body runs on the I/O
    // thread. The caller must therefore be another thread, or the wait below never ends.
    net::co_spawn(ioc_, make(), [result](std::exception_ptr e, T value) {
      if (e) {
        // An exception becomes an error value, so T has to be constructible from std::unexpected,
        // as Status and Result are.
        result->set_value(T(std::unexpected(Error("websocket: internal error"))));
      } else {
        result->set_value(std::move(value));
      }
    });
    return f.get();
  }

  tcp::socket& socket() { return beast::get_lowest_layer(*ws_).socket(); }

  // I/O thread. Fails every pending operation; nothing is re-armed afterwards.
  void closeSocket() {
    // Nothing resets this flag, so later dials, reads and writes fail at their first check.
    closed_ = true;
    // Cancelling a timer does not recall a handler that is already queued with success. Changing
    // the numbers makes such a handler see that it is out of date and return.
    ++readGen_;
    ++writeGen_;
    ++dialGen_;
    beast::error_code ignored;
    resolver_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    dialTimer_.cancel();
    // The check makes a second call harmless and covers a close before any socket was opened.
    // Errors are ignored because the connection is being given up anyway.
    if (socket().is_open()) {
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
    }
  }

  void armReadDeadline(MonoTime deadline) {
    if (closed_) return;
    // Every arming gets a new number. If arming 1 expires just as arming 2 replaces it, its
    // handler holds 1 while readGen_ is 2, and it leaves the connection alone.
    uint64_t gen = ++readGen_;
    readTimer_.expires_at(deadline);
    readTimer_.async_wait([this, gen](beast::error_code ec) {
      if (ec || gen != readGen_) return;
      // Set before closing, so that the interrupted read reports a timeout. The timer runs whether
      // or not a read is pending: unless it is armed again in time, the connection closes.
      readTimedOut_ = true;
      closeSocket();
    });
  }

  std::string connText() const { return local_ + "->" + remote_; }

  // ---- dialling ----

  Error dialError(std::string text) {
    // Cancellation and timeout both show up as an aborted operation, so the flags decide before
    // the text is used.
    if (canceled_) return ErrCanceled();
    if (dialTimedOut_) return Error(text + ": i/o timeout", ErrorKind::Timeout);
    return Error(std::move(text));
  }

  // Lookup, connect, proxy tunnel, TLS and the WebSocket handshake run in this order under a
  // single deadline. The URLs are taken by value so that they live in the coroutine's frame across
  // its suspensions.
  net::awaitable<Status> dial(Duration timeout, bool skipVerify, URL target, std::optional<URL> proxy) {
    // A cancellation can be handled before the dial starts; it has then already closed the
    // connection.
    if (closed_) co_return std::unexpected(dialError("dial"));
    uint64_t gen = ++dialGen_;
    dialTimer_.expires_after(timeout);
    dialTimer_.async_wait([this, gen](beast::error_code ec) {
      if (ec || gen != dialGen_) return;
      dialTimedOut_ = true;
      closeSocket();
    });

    // With a proxy, only the proxy's name is looked up here; the target's name goes to the proxy
    // in the CONNECT request.
    const URL& first = proxy ? *proxy : target;
    beast::error_code ec;
    auto endpoints = co_await resolver_.async_resolve(
        first.host, std::to_string(first.EffectivePort()), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return std::unexpected(dialError(fmt::format("dial tcp: lookup {}: {}", first.host, ec.message())));
    co_await beast::get_lowest_layer(*ws_).async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      co_return std::unexpected(
          dialError(fmt::format("dial tcp {}: connect: {}", hostPortFor(first), ec.message())));
    }
    // Noted now because a closed socket can no longer tell its endpoints, and later errors still
    // name them.
    local_ = endpointText(socket().local_endpoint(ec));
    remote_ = endpointText(socket().remote_endpoint(ec));

    if (proxy) {
      if (auto st = co_await proxyConnect(target, *proxy); !st) co_return st;
    }
    if constexpr (kTLS) {
      if (auto st = co_await tlsHandshake(target.host, skipVerify); !st) co_return st;
    }

    // Turns off the stream's own timeouts and keep-alive pings; the timers of this class are the
    // only deadlines.
    ws_->set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws::response_type res;
    std::string resource = target.path + (target.query.empty() ? "" : "?" + target.query);
    co_await ws_->async_handshake(res, target.HostPort(), resource, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // The server answered with something other than an upgrade. Its status, for example 401,
      // goes along as a payload so the caller can tell a refusal from a network failure.
      if (ec == ws::error::upgrade_declined && !dialTimedOut_ && !canceled_) {
        co_return std::unexpected(
            Error("websocket: bad handshake").WithPayload(HandshakeStatus(res.result_int())));
      }
      co_return std::unexpected(dialError(fmt::format("websocket handshake: {}", ec.message())));
    }
    // Retires the dial deadline, including a handler that is already queued; otherwise it could
    // close a connection that has just been established.
    ++dialGen_;
    dialTimer_.cancel();
    if (closed_) co_return std::unexpected(dialError("dial"));

    ws_->read_message_max(0);  // the size cap is ours: too large messages are skipped, not fatal
    ws_->text(true);
    // The stream calls this while a read is in progress, on the I/O thread, so pongs go unnoticed
    // when nobody reads. The handler must not make a blocking call on this connection.
    ws_->control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong && pongHandler_) pongHandler_();
    });
    co_return Status{};
  }

  net::awaitable<Status> proxyConnect(const URL& target, const URL& proxy) {
    std::string authority = hostPortFor(target);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.user.empty()) {
      req.set(http::field::proxy_authorization, "Basic " + base64(proxy.user + ":" + proxy.password));
    }
    beast::error_code ec;
    // Talks to the bare TCP stream, since neither TLS nor WebSocket has begun on it.
    auto& stream = beast::get_lowest_layer(*ws_);
    co_await http::async_write(stream, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return std::unexpected(dialError(fmt::format("proxyconnect tcp: {}", ec.message())));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return std::unexpected(dialError(fmt::format("proxyconnect tcp: {}", ec.message())));
    const auto& res = parser.get();
    // Only 200 opens the tunnel; other answers, further 2xx codes included, end the dial with the
    // proxy's status and reason.
    if (res.result_int() != 200) {
      co_return std::unexpected(Error(fmt::format("proxyconnect tcp: {} {}", res.result_int(),
                                                  std::string(res.reason()))));
    }
    // Bytes read beyond the header would be lost with this local buffer, because the next layer
    // reads straight from the socket. Failing here avoids starting the next handshake with a gap
    // in the stream.
    if (buffer.size() != 0) {
      co_return std::unexpected(Error("proxyconnect tcp: proxy sent data before the tunnel was used"));
    }
    co_return Status{};
  }

  net::awaitable<Status> tlsHandshake(const std::string& host, bool skipVerify) requires kTLS {
    auto& tls = ws_->next_layer();
    SSL* handle = tls.native_handle();
    bool isIP = IPAddr::Parse(host).has_value();
    // The server name extension carries host names only, so it is left out for an IP address.
    if (!isIP) SSL_set_tlsext_host_name(handle, host.c_str());
    if (skipVerify) {
      tls.set_verify_mode(ssl::verify_none);
    } else {
      // Verifying the peer checks the certificate chain; the name or address the certificate must
      // match has to be given separately, as is done below.
      tls.set_verify_mode(ssl::verify_peer);
      if (isIP) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
      } else {
        SSL_set1_host(handle, host.c_str());
      }
    }
    beast::error_code ec;
    co_await tls.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // When verification failed, its result says more than the handshake's general error, so it
      // is reported first.
      long verify = SSL_get_verify_result(handle);
      if (!skipVerify && verify != X509_V_OK) {
        co_return std::unexpected(dialError(fmt::format("tls: failed to verify certificate: {}",
                                                        X509_verify_cert_error_string(verify))));
      }
      co_return std::unexpected(dialError(fmt::format("tls: {}", ec.message())));
    }
    co_return Status{};
  }

  // ---- reading ----

  Error readError(const beast::error_code& ec) {
    // Tested before closed_, because a timeout also closes the socket and would otherwise read as
    // a local close.
    if (readTimedOut_) return Error(fmt::format("read tcp {}: i/o timeout", connText()), ErrorKind::Timeout);
    if (ec == ws::error::closed) {
      const auto& reason = ws_->reason();
      // A close frame without a code is reported as 1005, the value reserved for that case.
      int code = reason.code == ws::close_code::none ? 1005 : static_cast<int>(reason.code);
      return MakeCloseError(code, std::string(reason.reason.data(), reason.reason.size()));
    }
    if (closed_) {
      return Error(fmt::format("read tcp {}: use of closed network connection", connText()), ErrorKind::Closed);
    }
    // The peer went away without a close frame, which is reported as 1006, as if it were a close
    // code.
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == ssl::error::stream_truncated ||
        ec == http::error::end_of_stream) {
      return MakeCloseError(1006, "unexpected EOF");
    }
    return Error(fmt::format("read tcp {}: {}", connText(), ec.message()));
  }

  // Collects one whole message, chunk by chunk. An oversized one is still a success, with tooLarge
  // set, an empty payload and its full length in size, so the connection stays usable for the next
  // message.
  net::awaitable<Result<Frame>> readMessage() {
    if (closed_) co_return std::unexpected(readError(net::error::operation_aborted));
    beast::flat_buffer buffer;
    Frame frame;
    beast::error_code ec;
    do {
      std::size_t n = co_await ws_->async_read_some(buffer, kReadChunk, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return std::unexpected(readError(ec));
      frame.size += n;
      // A message of exactly maxMessage_ bytes is accepted. Past the limit each chunk is released
      // as it arrives, so memory stays bounded however long the message is.
      if (frame.size > maxMessage_) {
        // Keep reading to the end of the message, dropping what arrives.
        frame.tooLarge = true;
        buffer.clear();
        buffer.shrink_to_fit();
      }
    } while (!ws_->is_message_done());
    frame.binary = ws_->got_binary();
    if (!frame.tooLarge) frame.payload = beast::buffers_to_string(buffer.data());
    co_return frame;
  }

  // ---- writing ----

  Error writeError(const beast::error_code& ec) {
    // The timeout flag comes first, as the timer sets closed_ too.
    if (writeTimedOut_) return Error(fmt::format("write tcp {}: i/o timeout", connText()), ErrorKind::Timeout);
    if (closed_ || ec == ws::error::closed) {
      return Error(fmt::format("write tcp {}: use of closed network connection", connText()), ErrorKind::Closed);
    }
    return Error(fmt::format("write tcp {}: {}", connText(), ec.message()));
  }

  // The text is held by value, which keeps the bytes alive in the coroutine's frame until the
  // write completes.
  net::awaitable<Status> write(WriteKind kind, std::string text, uint16_t code, Duration timeout) {
    if (closed_) co_return std::unexpected(writeError(net::error::operation_aborted));
    uint64_t gen = ++writeGen_;
    writeTimedOut_ = false;
    writeTimer_.expires_after(timeout);
    writeTimer_.async_wait([this, gen, kind](beast::error_code ec) {
      if (ec || gen != writeGen_) return;
      // A close that runs out of time is no failure, so it leaves the flag unset; the socket is
      // closed either way.
      if (kind != WriteKind::Close) writeTimedOut_ = true;
      closeSocket();
    });
    beast::error_code ec;
    switch (kind) {
      case WriteKind::Text:
        co_await ws_->async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
        break;
      case WriteKind::Ping:
        co_await ws_->async_ping({}, net::redirect_error(net::use_awaitable, ec));
        break;
      case WriteKind::Close:
        co_await ws_->async_close(ws::close_reason(static_cast<ws::close_code>(code)),
                                  net::redirect_error(net::use_awaitable, ec));
        break;
    }
    // The numbers differ when the connection was closed during the write, and the timer is then
    // already dealt with. Otherwise the deadline is retired so that it cannot hit a later write.
    if (gen == writeGen_) {
      ++writeGen_;
      writeTimer_.cancel();
    }
    // A close that timed out waiting for the peer's answer has still sent its frame.
    if (kind == WriteKind::Close) {
      // The result in ec is deliberately not looked at: once a close has been attempted, the
      // connection is over.
      closeSocket();
      co_return Status{};
    }
    if (ec) co_return std::unexpected(writeError(ec));
    co_return Status{};
  }

  // Declared first: destroyed last, after everything that queues work on it.
  net::io_context ioc_;
  // Keeps run() from returning while no operation is pending, for example between two reads.
  net::executor_work_guard<net::io_context::executor_type> work_;
  // Empty for a plain connection. It stands before ws_ so that the stream is destroyed before the
  // context it refers to.
  std::optional<ssl::context> tls_;
  std::optional<ws::stream<NextLayer>> ws_;
  tcp::resolver resolver_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  net::steady_timer dialTimer_;
  std::thread thread_;
  // Taken on the callers' threads only, never on the I/O thread, which has to stay free to finish
  // the write being waited for.
  std::mutex writeMu_;
  const std::size_t maxMessage_;

  // I/O thread only.
  std::function<void()> pongHandler_;
  bool closed_ = false;
  bool canceled_ = false;
  bool dialTimedOut_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  // The number of the current deadline of each kind; a timer handler acts only while the number it
  // was started with is still current.
  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  uint64_t dialGen_ = 0;
  std::string local_;
  std::string remote_;
};

}  // namespace

// Both URLs are checked before any thread or socket exists.
Result<std::shared_ptr<Conn>> Conn::Dial(const DialOptions& options) {
  auto target = ParseURL(options.url);
  if (!target) return std::unexpected(target.error());
  if (target->scheme != "ws" && target->scheme != "wss") return Fail("malformed ws or wss URL");
  std::optional<URL> proxy;
  if (options.proxy) {
    auto p = ParseURL(*options.proxy);
    if (!p) return std::unexpected(p.error());
    // The proxy itself is reached over plain HTTP; a wss target gets its TLS inside the tunnel.
    if (p->scheme != "http") return Failf("proxy: unknown scheme: {}", p->scheme);
    proxy = std::move(*p);
  }
  std::unique_ptr<Impl> impl;
  if (target->scheme == "wss") {
    impl = std::make_unique<WsConn<TlsStream>>(options.maxMessageBytes);
  } else {
    impl = std::make_unique<WsConn<PlainStream>>(options.maxMessageBytes);
  }
  // On failure the implementation is destroyed on return, which closes the socket and joins its
  // thread.
  if (auto st = impl->Dial(options, *target, proxy); !st) return std::unexpected(st.error());
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroys the implementation and so waits for its I/O thread; the last reference must not be
// dropped inside a pong handler.
Conn::~Conn() = default;

Result<Frame> Conn::Read() { return impl_->Read(); }
// This call and SetPongHandler only queue their change and return; the others wait for the I/O
// thread.
void Conn::SetReadTimeout(Duration timeout) { impl_->SetReadTimeout(timeout); }
void Conn::SetPongHandler(std::function<void()> handler) { impl_->SetPongHandler(std::move(handler)); }
Status Conn::WriteText(std::string text, Duration timeout) { return impl_->WriteText(std::move(text), timeout); }
Status Conn::WritePing(Duration timeout) { return impl_->WritePing(timeout); }
Status Conn::WriteClose(uint16_t code, Duration timeout) { return impl_->WriteClose(code, timeout); }
void Conn::Close() { impl_->Close(); }

}  // namespace norvan::websocket
