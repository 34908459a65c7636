/*
 * Runs an HTTP proxy that accepts only CONNECT and records the targets clients ask for. One thread
 * runs the io_context, and on it acceptLoop spawns a serve coroutine per client, which reads the
 * request, connects upstream and hands both sockets to a pair of relay coroutines. Because they
 * share that thread, the sockets need no locking; only the target list, which callers read from
 * other threads, has a mutex.
 */
#include "fake-control-server/connect_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <thread>

#include "base/netip.h"
#include "fake-control-server/http_util.h"

namespace norvan::fakecontrol {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct ConnectProxy::Impl {
  explicit Impl(ProxyOptions o) : options(std::move(o)), acceptor(ioc) {}

  Status start() {
    beast::error_code ec;
    auto addr = net::ip::make_address(options.listenAddress, ec);
    if (ec) return Failf("listen address {}: {}", options.listenAddress, ec.message());
    tcp::endpoint ep(addr, options.port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Failf("proxy listen: {}", ec.message());
    // Replaces a requested port of 0 with the one the system chose, before any other thread runs.
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts: run returns at once when the context has no work.
    net::co_spawn(ioc, acceptLoop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
    return {};
  }

  void stop() {
    // Makes stop harmless before a successful start and on repeated calls.
    if (!thread.joinable()) return;
    net::post(ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
    ioc.stop();
    thread.join();
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      // Any accept error ends the loop for good; connections already being served carry on.
      if (ec) co_return;
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  // Takes the socket by value, so the coroutine owns it and each early co_return closes the
  // connection.
  net::awaitable<void> serve(tcp::socket client) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    // Only the header is read, since whatever follows a CONNECT header is tunnel data and not a
    // body.
    http::request_parser<http::empty_body> parser;
    co_await http::async_read_header(client, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    auto req = parser.release();
    if (req.method() != http::verb::connect) {
      auto res = TextResponse(req, 405, "only CONNECT is supported");
      res.keep_alive(false);
      co_await http::async_write(client, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    std::string authority(req.target());
    {
      std::lock_guard lock(mu);
      // Recorded before parsing and connecting, so Targets also lists malformed and unreachable
      // ones.
      targets.push_back(authority);
    }
    auto hp = SplitHostPort(authority);
    if (!hp) {
      auto res = TextResponse(req, 400, "bad CONNECT target");
      res.keep_alive(false);
      co_await http::async_write(client, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    std::string host = hp->first;
    // The override changes only the host that is dialled. The port is kept, and the recorded
    // target and error text still show what the client asked for.
    if (auto it = options.hosts.find(host); it != options.hosts.end()) host = it->second;

    tcp::resolver resolver(ioc);
    auto endpoints = co_await resolver.async_resolve(host, hp->second, net::redirect_error(net::use_awaitable, ec));
    tcp::socket upstream(ioc);
    // Skipped when resolving failed, so the check below answers 502 for either failure.
    if (!ec) co_await net::async_connect(upstream, endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      auto res = TextResponse(req, 502, "cannot reach " + authority);
      res.keep_alive(false);
      co_await http::async_write(client, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    // Written as plain bytes: the tunnel begins right after the blank line, so no body or length
    // may follow.
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await net::async_write(client, net::buffer(kEstablished), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    // The header read may have taken the client's first tunnel bytes too. They must go upstream
    // before the relays start, or they would be lost.
    if (buffer.size() > 0) {
      co_await net::async_write(upstream, buffer.data(), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
    // Both relays hold both sockets, so neither socket is destroyed while the other direction
    // still uses it.
    auto a = std::make_shared<tcp::socket>(std::move(client));
    auto b = std::make_shared<tcp::socket>(std::move(upstream));
    net::co_spawn(ioc, relay(a, b), net::detached);
    net::co_spawn(ioc, relay(b, a), net::detached);
  }

  // Copies one direction until either side ends, then closes both.
  static net::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char data[16384];
    for (;;) {
      beast::error_code ec;
      // A normal end of stream also arrives as an error, so it leaves the loop like a failure
      // does.
      std::size_t n = co_await from->async_read_some(net::buffer(data), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      co_await net::async_write(*to, net::buffer(data, n), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    beast::error_code ignored;
    // Closing cancels the opposite relay's pending operation, so that one ends as well. Its own
    // closes then have no effect.
    from->close(ignored);
    to->close(ignored);
  }

  ProxyOptions options;
  // Declared before the acceptor, which is constructed from it and must be destroyed first.
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> targets;
};

ConnectProxy::ConnectProxy(ProxyOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
ConnectProxy::~ConnectProxy() { Stop(); }
Status ConnectProxy::Start() { return impl_->start(); }
void ConnectProxy::Stop() { impl_->stop(); }
uint16_t ConnectProxy::Port() const { return impl_->port; }

std::string ConnectProxy::URL() const {
  return "http://" + JoinHostPort(impl_->options.listenAddress, std::to_string(impl_->port));
}

// Returns a copy made under the lock, so callers can go through it while new connections are being
// recorded.
std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace norvan::fakecontrol
