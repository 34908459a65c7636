/*
 * Opens a TCP or local listener, runs it on one I/O thread and converts between the HTTP library's
 * messages and the API's Request and Response. The Listen functions only bind; accepting is set
 * going by Run, and Stop tears everything down in a fixed order. ServerCore, owned by Impl, holds
 * the io_context, the request pool and the connection list that listener and threads share.
 * ServeRawRequest takes one request from memory through the same limits, conversions and router,
 * with no socket or thread.
 */
#include "api/http_server.h"

#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/server_core.h"
#include "base/netip.h"

namespace norvan::api {
namespace server {

// Gives texts that read on after a prefix: outside the system category a leading capital is
// lowered, so "Host not found" becomes "host not found".
std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoError("", ec.value()).message();
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

void applyLimits(RequestParser& parser, const ServerLimits& limits) {
  // The parser takes a 32-bit header limit. Without the clamp a setting of 4294967296 would be cut
  // to 0.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(limits.maxBodyBytes);
}

// Picks the reply for a request that could not be read; nullopt means close without one. The two
// limit errors belong to the same category as the other parse errors, so they must be tested
// before the general 400. A client that left (end_of_stream, partial_message) and socket errors
// get no reply.
std::optional<Response> readFailureReply(const error_code& ec) {
  if (ec == http::error::body_limit) return TextError(413, "Request body too large");
  if (ec == http::error::header_limit) return TextError(431, "Request Header Fields Too Large");
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return TextError(400, "Bad Request");
  }
  return std::nullopt;
}

Request toRequest(HttpRequest& req, ContextPtr ctx, Caller caller) {
  Request r{std::string(req.method_string()), std::string(req.target()), std::move(req.body()), std::move(ctx),
            std::move(caller), std::nullopt, std::nullopt, {}};
  // A repeated Host leaves no single name to check.
  if (req.count(http::field::host) == 1) r.host = std::string(req[http::field::host]);
  // Presence is what counts: even an empty Origin sets the field, and CheckAccess then refuses the
  // request over TCP.
  if (req.count(http::field::origin) > 0) r.origin = std::string(req[http::field::origin]);
  r.contentType = std::string(req[http::field::content_type]);
  return r;
}

HttpResponse toHttpResponse(Response& r, bool keepAlive) {
  HttpResponse res{static_cast<http::status>(r.status), 11};
  res.set(http::field::content_type, r.contentType);
  // set() replaces a field of the same name, so a Content-Type among r.headers wins over
  // r.contentType.
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.body() = std::move(r.body);
  res.keep_alive(keepAlive);
  // Must follow the body assignment, because Content-Length is computed from the body.
  res.prepare_payload();
  return res;
}

// True for a passing shortage of descriptors or memory, or for one failed connection; the
// listening socket itself is still usable. The category is checked too, as the same number means
// something else in another one.
bool isTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO: case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace server

using namespace server;

// ---- Server -----------------------------------------------------------------------------

struct HttpServer::Impl {
  Impl(std::unique_ptr<ServerCore> c, std::unique_ptr<Listener> l)
      : core(std::move(c)), listener(std::move(l)) {}

  // Destroyed in this order: listener and threads first, then the core with its io_context.
  std::unique_ptr<ServerCore> core;
  std::unique_ptr<Listener> listener;
  std::thread ioThread;
  // Lets the destructor call Stop again after an explicit Stop. It has no lock, so calls to Stop
  // must not overlap.
  bool stopped = false;
  bool loopback = true;  // TCP: the listen address is a loopback address
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

namespace {

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

// TCP carries no credentials: callers on this machine cannot be told apart, so only remote
// addresses count against the per-caller cap.
Caller tcpCaller(asio::ip::tcp::socket& socket) {
  Caller c;
  c.transport = Caller::Transport::TCP;
  error_code ec;
  auto local = socket.local_endpoint(ec);
  // The endpoint calls fail when the client has already gone; the field then keeps its default
  // instead of failing the accept.
  if (!ec) c.localPort = local.port();
  auto remote = socket.remote_endpoint(ec);
  if (!ec && !isLoopback(remote.address())) c.identity = remote.address().to_string();
  return c;
}

// The router lives as long as the server's handler that owns it.
RequestHandler routerHandler(std::unique_ptr<Router> router) {
  // Shared ownership makes the lambda copyable; all copies use the same router.
  std::shared_ptr<Router> shared(std::move(router));
  return [shared](const Request& req) { return shared->Handle(req); };
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::ListenTCP(const std::string& addr,
                                                          std::unique_ptr<Router> router,
                                                          const ServerLimits& limits) {
  return ListenTCP(addr, routerHandler(std::move(router)), limits);
}

Result<std::unique_ptr<HttpServer>> HttpServer::ListenTCP(const std::string& addr, RequestHandler handler,
                                                          const ServerLimits& limits) {
  auto hostPort = SplitHostPort(addr);
  if (!hostPort) return Failf("listen tcp {}: {}", addr, hostPort.error());
  auto [host, port] = *hostPort;
  // No authentication guards the API: without a host it stays on this machine.
  if (host.empty()) host = "127.0.0.1";

  auto core = std::make_unique<ServerCore>(std::move(handler), limits);
  error_code ec;
  asio::ip::tcp::resolver resolver(core->ioc);
  // Empty flags replace the default address_configured, which can hide loopback results on a
  // machine with no other address configured.
  auto results = resolver.resolve(host, port, asio::ip::tcp::resolver::flags(), ec);
  if (ec || results.empty()) {
    return Failf("listen tcp {}: lookup {}: {}", addr, host, ec ? errorText(ec) : "no such host");
  }
  asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& r : results) {  // like other servers, prefer IPv4 for "localhost"
    if (r.endpoint().address().is_v4()) {
      endpoint = r.endpoint();
      break;
    }
  }
  std::string where = JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
  bool loopback = isLoopback(endpoint.address());
  if (limits.loopbackOnly && !loopback) {
    return Failf("listen tcp {}: {} is not a loopback address; the API has no authentication, so serving other "
                 "machines needs --http-allow-remote",
                 addr, endpoint.address().to_string());
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(core->ioc);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return Failf("listen tcp {}: socket: {}", where, errorText(ec));
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT. A failure is ignored:
  // bind overwrites ec and reports what matters.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return Failf("listen tcp {}: bind: {}", where, errorText(ec));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Failf("listen tcp {}: listen: {}", where, errorText(ec));
  }
  // With port 0 the system picks the port, and only the bound endpoint knows it. If the query
  // fails, the requested address is kept.
  auto bound = acceptor->local_endpoint(ec);
  if (!ec) where = JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  auto listener = std::make_unique<AcceptLoop<asio::ip::tcp>>(std::move(acceptor), where, tcpCaller);
  auto impl = std::make_unique<Impl>(std::move(core), std::move(listener));
  impl->loopback = loopback;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Result<std::unique_ptr<HttpServer>> HttpServer::ListenLocal(const std::string& path,
                                                            std::unique_ptr<Router> router,
                                                            const ServerLimits& limits, const AccessPolicy& policy) {
  return ListenLocal(path, routerHandler(std::move(router)), limits, policy);
}

Result<std::unique_ptr<HttpServer>> HttpServer::ListenLocal(const std::string& path, RequestHandler handler,
                                                            const ServerLimits& limits, const AccessPolicy& policy) {
  auto core = std::make_unique<ServerCore>(std::move(handler), limits);
  auto listener = NewLocalListener(path, core->ioc, policy);
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<HttpServer>(
      new HttpServer(std::make_unique<Impl>(std::move(core), std::move(*listener))));
}

void HttpServer::Run() {
  Impl& s = *impl_;
  // Runs before the I/O thread exists, so nothing else is using the io_context yet.
  s.listener->Start(*s.core);
  s.ioThread = std::thread([core = s.core.get()] {
    // Keeps run() from returning when no handler is pending; Stop ends it with ioc.stop().
    auto guard = asio::make_work_guard(core->ioc);
    core->ioc.run();
  });
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (std::exchange(s.stopped, true)) return;
  ServerCore& core = *s.core;
  // Cancelled first, so callbacks waiting on their context can end before the pool is joined
  // below.
  core.serverCtx.cancel();
  // Listener and connections belong to the I/O thread, so closing them is posted there instead of
  // being done from the calling thread.
  asio::post(core.ioc, [&core, listener = s.listener.get()] {
    core.closing = true;
    core.resumeAccept = nullptr;
    listener->Close();
    // Close() unregisters, so walk a copy.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& weak : core.connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    for (auto& c : open) c->Close();
    core.ioc.stop();
  });
  if (s.ioThread.joinable()) {
    s.ioThread.join();
  } else {
    // Run was never called, so the posted task has no thread to execute it.
    core.ioc.stop();
  }
  // Callbacks still running finish; their replies are dropped with the io_context.
  core.pool.join();
  // Last, when neither the I/O thread nor a request thread is left to use the listener.
  s.listener->Release();
}

std::string HttpServer::Address() const { return impl_->listener->Address(); }

bool HttpServer::ListensOnLoopback() const { return impl_->loopback; }

std::string ServeRawRequest(Router& router, std::string_view raw, const ServerLimits& limits, const Caller& caller) {
  RequestParser parser;
  applyLimits(parser, limits);
  // Makes put() go on into the body instead of stopping after the header.
  parser.eager(true);
  error_code ec;
  asio::const_buffer input(raw.data(), raw.size());
  while (!ec && input.size() > 0 && !parser.is_done()) {
    std::size_t used = parser.put(input, ec);
    // Not a failure yet: the input ended inside the message. Clearing ec hands the decision to the
    // end-of-input step below.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (used == 0) break;
    input += used;
  }
  // Tells the parser that no more bytes will come. A request cut off in its header, such as "GET
  // /health HTTP/1.1" without the blank line, becomes partial_message, for which readFailureReply
  // has no reply, so the result is empty.
  if (!ec && !parser.is_done()) {
    if (!parser.got_some()) return {};  // the client sent nothing
    parser.put_eof(ec);
  }

  Response resp;
  bool keepAlive = false;
  if (ec) {
    auto reply = readFailureReply(ec);
    if (!reply) return {};
    resp = std::move(*reply);
  } else {
    HttpRequest req = parser.release();
    keepAlive = req.keep_alive();
    resp = HandleGuarded([&](const Request& r) { return router.Handle(r); },
                         toRequest(req, Context::Background(), caller));
  }
  HttpResponse res = toHttpResponse(resp, keepAlive);
  std::ostringstream out;
  out << res;
  return out.str();
}

}  // namespace norvan::api
