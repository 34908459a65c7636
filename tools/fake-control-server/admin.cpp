/*
 * Exposes a FakeControlServer over HTTP so that another process can inspect and steer it.
 * AdminServer forwards to Impl, whose accept thread starts one detached thread per connection;
 * each reads requests in a loop and passes them to HandleAdminRequest. That function knows nothing
 * of sockets: it matches method and path, calls the server and returns a status with JSON text.
 * The set of open sockets, guarded by a mutex, is what lets stop end the connections and wait for
 * their threads.
 */
#include "fake-control-server/admin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>

#include "base/gofmt.h"
#include "base/netip.h"
#include "fake-control-server/http_util.h"
#include "websocket/frame.h"

namespace norvan::fakecontrol {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using websocket::DumpJson;

namespace {

// The raw text is added only for messages marked invalid, where the parsed fields may not tell the
// whole story.
Json messageJson(const ReceivedMessage& m) {
  Json j = Json::object();
  j["seq"] = m.seq;
  j["connection"] = m.connection;
  j["valid"] = m.valid;
  j["type"] = m.message.Type;
  j["data"] = m.message.Data;
  j["configVersion"] = m.message.ConfigVersion;
  if (!m.valid) j["raw"] = m.raw;
  return j;
}

// With no argument the reply is an empty JSON object, so clients can parse every success body the
// same way.
std::pair<int, std::string> ok(Json j = Json::object()) { return {200, DumpJson(j)}; }
std::pair<int, std::string> error(int status, std::string_view text) {
  Json j = Json::object();
  j["error"] = text;
  return {status, DumpJson(j)};
}

// Standard Base64 decoding for /send-raw; invalid characters are skipped.
std::string base64Decode(std::string_view in) {
  // Each character adds 6 bits and a byte is emitted once 8 are pending. For "TWE=", T and W give
  // 12 bits, so 'M' comes out and 4 bits stay; E makes 10, so 'a' comes out, and the last 2 bits
  // are dropped. Old bits shifted off the top of acc have already been emitted.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Reads an optional field: a missing key and an explicit null both give the fallback. A value of
// an incompatible type makes get throw, which HandleAdminRequest turns into a 400.
template <class T>
T member(const Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

}  // namespace

// Routes are tried in turn and the first match returns. Status 400 means unusable input, 404 no
// matching route, 408 a wait that ran out, and 409 an action the server could not carry out. A
// known path with the wrong method also falls through to 404.
std::pair<int, std::string> HandleAdminRequest(FakeControlServer& server, std::string_view method,
                                               std::string_view target, std::string_view bodyText) {
  // "/messages?after=5" splits into "/messages" and "after=5"; without a '?' the whole target is
  // the path and the query is empty.
  std::string_view path = target.substr(0, target.find('?'));
  auto query = ParseQuery(target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1));
  Json body = Json::object();
  // The body is checked before routing, so even a GET with a malformed body gets 400. An empty
  // body counts as an empty object, which lets every POST field take its default.
  if (!bodyText.empty()) {
    auto parsed = websocket::ParseJson(bodyText);
    if (!parsed || !parsed->is_object()) return error(400, "body must be a JSON object");
    body = std::move(*parsed);
  }
  // Covers std::stoull on a non-numeric "after" as well as JSON type errors, so bad input becomes
  // a reply rather than an exception that ends the process from a connection thread.
  try {
    if (method == "GET" && path == "/state") {
      Json j = Json::object();
      j["url"] = server.URL();
      j["connections"] = server.Connections();
      j["open"] = server.OpenConnections();
      j["tokenRequests"] = server.TokenRequests().size();
      j["messages"] = server.Messages().size();
      return ok(j);
    }
    if (method == "GET" && path == "/messages") {
      uint64_t after = query.contains("after") ? std::stoull(query["after"]) : 0;
      Json list = Json::array();
      for (const auto& m : server.Messages(query["type"])) {
        // The bound is exclusive: a client that passes the last seq it saw, say 5, gets 6 and
        // later.
        if (m.seq > after) list.push_back(messageJson(m));
      }
      return ok(list);
    }
    if (method == "GET" && path == "/wait") {
      uint64_t after = query.contains("after") ? std::stoull(query["after"]) : 0;
      auto timeout = gofmt::ParseDuration(query.contains("timeout") ? query["timeout"] : "10s");
      if (!timeout) return error(400, timeout.error().message());
      // Blocks this connection's thread until a message matches or the timeout, 10s by default,
      // runs out.
      auto m = server.WaitForMessage(query["type"], *timeout, after);
      if (!m) return error(408, "no such message in time");
      return ok(messageJson(*m));
    }
    if (method == "GET" && path == "/token-requests") {
      Json list = Json::array();
      for (const auto& r : server.TokenRequests()) {
        Json j = Json::object();
        j["target"] = r.target;
        j["contentType"] = r.contentType;
        j["csrfToken"] = r.csrfToken;
        j["body"] = r.body;
        list.push_back(j);
      }
      return ok(list);
    }
    if (method == "GET" && path == "/handshakes") {
      Json list = Json::array();
      for (const auto& h : server.Handshakes()) {
        Json j = Json::object();
        j["target"] = h.target;
        j["status"] = h.status;
        j["token"] = h.query.contains("token") ? h.query.at("token") : "";
        list.push_back(j);
      }
      return ok(list);
    }
    if (method == "GET" && path == "/holepunches") {
      Json list = Json::array();
      for (const auto& h : server.HolePunches()) {
        Json j = Json::object();
        j["clientId"] = h.clientId;
        j["token"] = h.token;
        j["publicKey"] = h.publicKey;
        j["endpoint"] = h.endpoint;
        j["valid"] = h.valid;
        list.push_back(j);
      }
      return ok(list);
    }
    if (method == "POST" && path == "/send") {
      // Missing data is sent as JSON null, and a missing type as an empty string.
      WSMessage m{member<std::string>(body, "type", ""), body.contains("data") ? body["data"] : Json(),
                  member<int64_t>(body, "configVersion", 0)};
      auto st = server.Send(m, member<bool>(body, "gzip", false));
      return st ? ok() : error(409, st.error().message());
    }
    if (method == "POST" && path == "/send-raw") {
      bool binary = member<bool>(body, "binary", false);
      // When both fields are given, base64 wins and text is ignored.
      std::string payload = body.contains("base64") ? base64Decode(member<std::string>(body, "base64", ""))
                                                    : member<std::string>(body, "text", "");
      auto st = server.SendRaw(std::move(payload), binary);
      return st ? ok() : error(409, st.error().message());
    }
    if (method == "POST" && path == "/close") {
      auto st = server.CloseConnection(member<uint16_t>(body, "code", 1000), member<std::string>(body, "reason", ""));
      return st ? ok() : error(409, st.error().message());
    }
    if (method == "POST" && path == "/drop") {
      auto st = server.DropConnection();
      return st ? ok() : error(409, st.error().message());
    }
    if (method == "POST" && path == "/token-reply") {
      // The flags have an order: clear ignores every other field, and persistent ignores count.
      // Only without either is the reply queued, once by default.
      if (member<bool>(body, "clear", false)) {
        server.SetTokenReply(std::nullopt);
        return ok();
      }
      int status = member<int>(body, "status", 200);
      std::string text = member<std::string>(body, "body", "");
      if (member<bool>(body, "persistent", false)) {
        server.SetTokenReply(std::make_pair(status, text));
      } else {
        server.QueueTokenReply(status, text, member<int>(body, "count", 1));
      }
      return ok();
    }
    if (method == "POST" && path == "/reject-handshake") {
      server.RejectHandshakes(member<int>(body, "status", 401), member<int>(body, "count", 1));
      return ok();
    }
    if (method == "POST" && path == "/revoke-tokens") {
      server.RevokeTokens();
      return ok();
    }
    if (method == "POST" && path == "/web") {
      auto st = server.UpdateWeb(body);
      return st ? ok() : error(400, st.error().message());
    }
    if (method == "POST" && path == "/web/expire-tokens") {
      server.ExpireWebTokens();
      return ok();
    }
    if (method == "GET" && path == "/web") {
      auto c = server.WebCounts();
      Json j = Json::object();
      j["logins"] = c.logins;
      j["exchanges"] = c.exchanges;
      j["refreshes"] = c.refreshes;
      j["profileReads"] = c.profileReads;
      j["appReads"] = c.appReads;
      return ok(j);
    }
    if (method == "GET" && path == "/relay/peers") {
      // What a relay needs: the sites' keys and endpoints, and the clients' keys.
      Json sites = Json::array();
      for (const auto& [id, site] : server.KnownSites()) {
        // A site without a key is left out, while one without an endpoint is listed with an empty
        // string.
        if (!site.contains("publicKey")) continue;
        sites.push_back(Json{{"siteId", id}, {"publicKey", site["publicKey"]}, {"endpoint", site.value("endpoint", "")}});
      }
      Json clients = Json::array();
      for (const auto& key : server.ClientKeys()) clients.push_back(key);
      return ok(Json{{"sites", sites}, {"clients", clients}});
    }
    if (method == "POST" && path == "/paths") {
      auto answers = PathAnswers::FromJson(body);
      if (!answers) return error(400, answers.error().message());
      server.SetPathAnswers(std::move(*answers));
      return ok();
    }
    if (method == "POST" && path == "/scenario") {
      auto s = Scenario::FromJson(body);
      if (!s) return error(400, s.error().message());
      server.SetScenario(std::move(*s));
      return ok();
    }
  } catch (const std::exception& e) {
    return error(400, e.what());
  }
  return error(404, "no such route");
}

// Uses blocking calls throughout, so the io_context is never run; it is there because Asio sockets
// need one.
struct AdminServer::Impl {
  Impl(FakeControlServer& s, std::string address, uint16_t p)
      : server(s), listenAddress(std::move(address)), port(p), acceptor(ioc) {}

  Status start() {
    beast::error_code ec;
    auto addr = net::ip::make_address(listenAddress, ec);
    if (ec) return Failf("admin listen address {}: {}", listenAddress, ec.message());
    tcp::endpoint ep(addr, port);
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is checked.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Failf("admin listen: {}", ec.message());
    // With port 0 the system picks a free port. It is read back before the thread starts, so Port
    // and URL report the real one.
    port = acceptor.local_endpoint().port();
    acceptThread = std::thread([this] { acceptLoop(); });
    return {};
  }

  // Does nothing if start never succeeded or stop has already run, which lets the destructor call
  // it after an explicit Stop.
  void stop() {
    if (!acceptThread.joinable()) return;
    // Set before accept is woken; otherwise the loop would take the failure for a passing error
    // and try again.
    stopping = true;
    beast::error_code ignored;
    acceptor.cancel(ignored);
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Once the accept thread is joined no socket can be added to the set, and the acceptor can be
    // closed without another thread using it.
    acceptThread.join();
    acceptor.close(ignored);
    {
      std::lock_guard lock(mu);
      // Shutting down wakes threads blocked in a read. The sockets are not closed here because
      // their own threads still use them.
      for (tcp::socket* s : open) s->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Detached threads cannot be joined, so an empty set is the sign that they have finished
    // serving. The lock is dropped between checks to let them remove themselves. A thread inside a
    // long /wait must return from it first, so stop can take that long.
    for (;;) {
      std::unique_lock lock(mu);
      if (open.empty()) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void acceptLoop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec) {
        if (stopping) return;
        continue;
      }
      auto owned = std::make_shared<tcp::socket>(std::move(socket));
      {
        std::lock_guard lock(mu);
        // Added before the thread starts, so stop cannot overlook a connection. The raw pointer
        // stays valid because the thread's shared_ptr outlives its entry.
        open.insert(owned.get());
      }
      std::thread([this, owned] {
        serve(*owned);
        std::lock_guard lock(mu);
        open.erase(owned.get());
      }).detach();
    }
  }

  void serve(tcp::socket& socket) {
    // Lives across requests because a read may pull in the start of the next one, while the parser
    // is good for one message only.
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      http::request_parser<http::string_body> parser;
      // 16u << 20 is 16,777,216 bytes, or 16 MiB; a larger body fails the read and ends the
      // connection without a reply.
      parser.body_limit(16u << 20);
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();
      auto [status, body] = HandleAdminRequest(server, std::string(req.method_string()), std::string(req.target()),
                                               req.body());
      auto res = JsonResponse(req, status, std::move(body));
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  // Held by reference, so the server must outlive this object.
  FakeControlServer& server;
  std::string listenAddress;
  uint16_t port;
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::set<tcp::socket*> open;
};

AdminServer::AdminServer(FakeControlServer& server, std::string listenAddress, uint16_t port)
    : impl_(std::make_unique<Impl>(server, std::move(listenAddress), port)) {}
AdminServer::~AdminServer() { Stop(); }
Status AdminServer::Start() { return impl_->start(); }
void AdminServer::Stop() { impl_->stop(); }
uint16_t AdminServer::Port() const { return impl_->port; }
// With a requested port of 0, the address is usable only after Start has filled in the real port.
std::string AdminServer::URL() const {
  return "http://" + JoinHostPort(impl_->listenAddress, std::to_string(impl_->port));
}

}  // namespace norvan::fakecontrol
