/*
 * Runs a scripted control server on one I/O thread: it takes plain or TLS connections, answers
 * token, hole-punch and web requests over HTTP, and turns accepted upgrades into WebSocket
 * sessions. A client first fetches a token and then presents it in the upgrade. Token requests,
 * handshakes, hole punches and messages are recorded under the mutex mu, which wakes waiting
 * callers, and messages are then answered from the scenario. Calls that send frames or change the
 * scenario are posted to the I/O thread and waited for, so they need a running server; calls that
 * read the history lock mu instead.
 */
#include "fake-control-server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/gofmt.h"
#include "base/netip.h"
#include "fake-control-server/certificate.h"
#include "fake-control-server/http_util.h"
#include "websocket/frame.h"

namespace norvan::fakecontrol {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using websocket::DumpJson;

// ---- scenario ----

namespace {

// Only "type" is required. A missing "data", or a "configVersion" that is not an integer, leaves
// the field at its default instead of failing the scenario.
Result<WSMessage> messageFromJson(const Json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    return Fail("scenario: a message needs a \"type\" text");
  }
  WSMessage m;
  m.Type = j["type"].get<std::string>();
  if (j.contains("data")) m.Data = j["data"];
  if (j.contains("configVersion") && j["configVersion"].is_number_integer()) {
    m.ConfigVersion = j["configVersion"].get<int64_t>();
  }
  return m;
}

// The sites a message describes to the client (connect, peer add and update, sync).
std::vector<Json> sitesIn(const WSMessage& m) {
  std::vector<Json> out;
  if (!m.Data.is_object()) return out;
  if (m.Type == websocket::msgtype::kWgConnect || m.Type == websocket::msgtype::kSync) {
    auto it = m.Data.find("sites");
    if (it != m.Data.end() && it->is_array()) {
      for (const auto& site : *it) out.push_back(site);
    }
  } else if (m.Type == websocket::msgtype::kPeerAdd || m.Type == websocket::msgtype::kPeerUpdate) {
    // A peer message is itself one site, while the connect and sync messages carry a "sites"
    // array. Other types give an empty list, which learnSites() takes as nothing to learn.
    out.push_back(m.Data);
  }
  return out;
}

}  // namespace

// Starts from the defaults and overwrites the fields that are present with the right JSON type;
// others are passed over, and a value that is no object gives plain defaults. The exception is a
// "delay" text that does not parse as a duration, which fails the whole call.
Result<PathAnswers> PathAnswers::FromJson(const Json& j) {
  PathAnswers a;
  if (!j.is_object()) return a;
  if (auto it = j.find("relayEndpoint"); it != j.end() && it->is_string()) a.relayEndpoint = it->get<std::string>();
  if (auto it = j.find("relayPort"); it != j.end() && it->is_number_unsigned()) a.relayPort = it->get<uint16_t>();
  if (auto it = j.find("refuse"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) a.refuse.insert(t.get<std::string>());
    }
  }
  if (auto it = j.find("delay"); it != j.end() && it->is_string()) {
    auto d = gofmt::ParseDuration(it->get<std::string>());
    if (!d) return Failf("scenario: paths delay: {}", d.error().message());
    a.delay = *d;
  }
  return a;
}

// Builds the scenario section by section; an absent section keeps its default. Errors come out in
// two ways: as a failed Result, or as an exception from the JSON library, for instance when
// "clientId" is not a text. Load() turns the exceptions into a Result, so a direct caller has to
// expect both.
Result<Scenario> Scenario::FromJson(const Json& j) {
  if (!j.is_object()) return Fail("scenario: not a JSON object");
  Scenario s;
  if (auto it = j.find("credentials"); it != j.end() && it->is_object()) {
    if (it->contains("clientId")) s.clientId = (*it)["clientId"].get<std::string>();
    if (it->contains("secret")) s.secret = (*it)["secret"].get<std::string>();
  }
  if (auto it = j.find("tokenExitNodes"); it != j.end()) s.tokenExitNodes = *it;
  if (auto it = j.find("connect"); it != j.end()) s.connect = *it;
  if (auto it = j.find("pingExitNodes"); it != j.end()) s.pingExitNodes = *it;
  if (auto it = j.find("onConnect"); it != j.end() && it->is_array()) {
    for (const auto& m : *it) {
      auto msg = messageFromJson(m);
      if (!msg) return std::unexpected(msg.error());
      s.onConnect.push_back(std::move(*msg));
    }
  }
  if (auto it = j.find("web"); it != j.end()) {
    if (auto st = s.web.Apply(*it); !st) return std::unexpected(st.error());
  }
  if (auto it = j.find("replies"); it != j.end() && it->is_object()) {
    for (auto r = it->begin(); r != it->end(); ++r) {
      for (const auto& m : r.value()) {
        auto msg = messageFromJson(m);
        if (!msg) return std::unexpected(msg.error());
        bool echo = m.contains("echoChainId") && m["echoChainId"].is_boolean() && m["echoChainId"].get<bool>();
        // Replies to one message type are kept in file order, and answer() sends them in that
        // order. The echo flag counts only when it is a JSON true.
        s.replies[r.key()].push_back(Reply{std::move(*msg), echo});
      }
    }
  }
  if (auto it = j.find("paths"); it != j.end()) {
    auto paths = PathAnswers::FromJson(*it);
    if (!paths) return std::unexpected(paths.error());
    s.paths = std::move(*paths);
  }
  return s;
}

Result<Scenario> Scenario::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("scenario: cannot open {}", path);
  std::stringstream text;
  text << in.rdbuf();
  auto j = websocket::ParseJson(text.str());
  if (!j) return Fail(Error::Wrap("scenario " + path, j.error()));
  // The JSON library throws on a value of the wrong type, and FromJson() lets that through. Here
  // it becomes an error that names the file.
  try {
    return FromJson(*j);
  } catch (const std::exception& e) {
    return Failf("scenario {}: {}", path, e.what());
  }
}

// ---- server ----

namespace {

// One queued WebSocket frame. For Close the payload is the reason text and code is the close code;
// for the other two kinds code is not used.
struct OutFrame {
  enum Kind { Text, Binary, Close } kind = Text;
  std::string payload;
  uint16_t code = 1000;
};

}  // namespace

// Hides the stream type, so that plain and TLS sessions can share one list. Both methods must run
// on the I/O thread. The id stays 0 until opened() numbers the session from 1.
struct SessionBase : std::enable_shared_from_this<SessionBase> {
  virtual ~SessionBase() = default;
  virtual void enqueue(OutFrame frame) = 0;
  virtual void drop() = 0;
  int id = 0;
};

// Holds the state and the coroutines behind FakeControlServer. Two rules keep it consistent: the
// sessions, the scenario and the token state belong to the I/O thread and have no lock, while the
// history is shared between threads and is touched under mu. The members initialise in the order
// of their declaration, so options must stay ahead of web, which is built from options.scenario.
struct FakeControlServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServerOptions o)
      : options(std::move(o)), work(ioc.get_executor()), acceptor(ioc), web(options.scenario.web) {
    scenario = options.scenario;
  }

  // Runs fn on the I/O thread and waits for its result.
  template <class F>
  auto onIo(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // The caller blocks in get() until fn has run, which is why the public methods can pass
    // lambdas that capture their locals by reference. It also means that onIo() must not be called
    // on the I/O thread itself, nor while that thread is not running: nothing would then run the
    // posted work.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    net::post(ioc, [promise, fn = std::move(fn)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    });
    return future.get();
  }

  // Sets up TLS if wanted, opens the listener and only then starts the I/O thread. Certificate,
  // address and listener errors are therefore returned to the caller directly, with no thread left
  // to join.
  Status start() {
    if (options.tls) {
      auto c = MakeSelfSignedCertificate(options.certificateNames);
      if (!c) return std::unexpected(c.error());
      cert = std::move(*c);
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(net::buffer(cert.certPEM));
      tls->use_private_key(net::buffer(cert.keyPEM), ssl::context::pem);
    }
    beast::error_code ec;
    auto addr = net::ip::make_address(options.listenAddress, ec);
    if (ec) return Failf("listen address {}: {}", options.listenAddress, ec.message());
    tcp::endpoint ep(addr, options.port);
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first error when
    // it is tested at the end.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Failf("listen on {}: {}", JoinHostPort(options.listenAddress, std::to_string(options.port)), ec.message());
    // With port 0 the system picks a free port, so the real one is read back from the socket. This
    // happens before the thread exists, and Port() and URL() can read it without a lock.
    port = acceptor.local_endpoint().port();
    net::co_spawn(ioc, acceptLoop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
    return {};
  }

  // Does nothing when the thread was never started or has already been joined, so a Stop()
  // followed by the destructor is fine.
  void stop() {
    if (!thread.joinable()) return;
    // Sockets belong to the I/O thread, so they are closed there, and onIo() returns once that is
    // done. Only then may the context stop, since a stopped context would not run the posted work.
    onIo([this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      for (auto& s : sessions) s->drop();
    });
    ioc.stop();
    thread.join();
  }

  // ---- accepting and HTTP ----

  net::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      // Any accept error ends the loop; closing the acceptor in stop() causes one.
      if (ec) co_return;
      if (tls) {
        // Each connection gets its own coroutine, so a client that is slow in its TLS handshake
        // does not hold up the next accept.
        net::co_spawn(ioc, serveTLS(std::move(socket)), net::detached);
      } else {
        net::co_spawn(ioc, serveHttp(beast::tcp_stream(std::move(socket))), net::detached);
      }
    }
  }

  net::awaitable<void> serveTLS(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    beast::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    co_await serveHttp(std::move(stream));
  }

  template <class Stream>
  net::awaitable<void> serveHttp(Stream stream) {
    // Lives across the requests of one connection, because a read may take in bytes of the next
    // request; they wait here for the next pass. The parser handles a single message and is
    // therefore made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Bodies over 1 << 20 = 1,048,576 bytes end the read with an error, and the connection
      // closes without a reply.
      parser.body_limit(1 << 20);
      beast::error_code ec;
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      if (ws::is_upgrade(req)) {
        // The stream moves into the WebSocket session here, so this loop must not touch it again
        // and has to return.
        co_await serveUpgrade(std::move(stream), std::move(req));
        co_return;
      }
      http::response<http::string_body> res = route(req);
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  // Picks the handler by method and path, with the query cut off for the comparison. The token
  // route matches by the end of the path, so it works under any prefix, while the hole-punch route
  // needs the exact path. Whatever is left goes to the web API with its full target, and what that
  // does not handle becomes a 404.
  http::response<http::string_body> route(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::post && path.ends_with("/api/auth/client/get-token")) {
      return tokenRoute(req);
    }
    if (req.method() == http::verb::post && path == "/api/exit-node/holepunch") return holePunchRoute(req);
    WebRequest w{std::string(req.method_string()), target, std::string(req[http::field::authorization]),
                 std::string(req["X-Refresh-Token"]), std::string(req[http::field::content_type]), req.body()};
    if (auto reply = web.Handle(w)) {
      auto res = TextResponse(req, reply->status, std::move(reply->body), reply->contentType);
      if (!reply->location.empty()) res.set(http::field::location, reply->location);
      if (reply->cors) res.set(http::field::access_control_allow_origin, "*");
      return res;
    }
    return TextResponse(req, 404, "not found");
  }

  // Answers in a fixed order: a queued reply first, then the standing override, then the real
  // check of the credentials. After QueueTokenReply(500, "x", 2), for example, the next two
  // requests get a 500 whatever they contain, and the third is handled as usual.
  http::response<http::string_body> tokenRoute(const http::request<http::string_body>& req) {
    // Recorded before any answer is chosen, so refused and overridden requests count for
    // TokenRequests() and WaitForTokenRequests() as well.
    record([&] {
      tokenRequests.push_back(TokenRequestRecord{std::string(req.method_string()), std::string(req.target()),
                                                 std::string(req[http::field::content_type]),
                                                 std::string(req["X-CSRF-Token"]), req.body(), options.clock->Now()});
    });
    if (!tokenQueue.empty()) {
      QueuedTokenReply reply = std::move(tokenQueue.front());
      tokenQueue.pop_front();
      auto res = TextResponse(req, reply.status, reply.body);
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      return res;
    }
    if (tokenOverride) return TextResponse(req, tokenOverride->first, tokenOverride->second);

    auto body = websocket::ParseJson(req.body());
    if (!body || !body->is_object()) return TextResponse(req, 400, "invalid JSON body");
    auto text = [&](const char* key) {
      auto it = body->find(key);
      return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A signed-in user's client (the desktop) presents the user's access token as secret.
    bool userToken = web.IsLiveAccessToken(text("secret")) || web.IsLiveAccessToken(text("userToken"));
    // A live user token stands in for both credentials. Otherwise each one is compared only if the
    // scenario sets it, so a scenario without credentials accepts any client. A missing field
    // reads as an empty text.
    if (!userToken && ((scenario.clientId && text("clientId") != *scenario.clientId) ||
                       (scenario.secret && text("secret") != *scenario.secret))) {
      return TextResponse(req, 401, "invalid client credentials");
    }
    // The counter alone makes each token of this server distinct. The token goes into two places:
    // issuedTokens decides whether it is still accepted, and tokenClients remembers whom it was
    // given to for the hole-punch check.
    std::string token = fmt::format("tok-{}-{}", ++tokenCounter, websocket::generateChainId());
    issuedTokens.insert(token);
    tokenClients[token] = text("clientId");
    Json reply = Json::object();
    reply["data"] = Json::object();
    reply["data"]["token"] = token;
    reply["data"]["exitNodes"] = scenario.tokenExitNodes;
    reply["data"]["serverVersion"] = "fake-control-server";
    reply["success"] = true;
    reply["message"] = "token issued";
    return JsonResponse(req, 200, DumpJson(reply));
  }

  // An exit node tells what a client's hole-punch datagram said and where it came from.
  http::response<http::string_body> holePunchRoute(const http::request<http::string_body>& req) {
    auto body = websocket::ParseJson(req.body());
    if (!body || !body->is_object()) return TextResponse(req, 400, "invalid JSON body");
    auto text = [&](const char* key) {
      auto it = body->find(key);
      return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    HolePunchRecord r;
    // When "connectorId" is present it is taken as the client, even if "clientId" is there too.
    r.clientId = body->contains("connectorId") ? text("connectorId") : text("clientId");
    r.token = text("token");
    r.publicKey = text("publicKey");
    r.endpoint = text("endpoint");
    auto owner = tokenClients.find(r.token);
    // The token must still be accepted and must have been given to this same client.
    // RevokeTokens() empties issuedTokens but not tokenClients, so after a revocation the owner is
    // still found and the first test is the one that fails. If tok-1 went to client "a", a report
    // naming "b" with tok-1 is invalid.
    r.valid = issuedTokens.contains(r.token) && owner != tokenClients.end() && owner->second == r.clientId;
    r.at = options.clock->Now();
    // Copied out because r is moved into the history on the next line, and the reply still needs
    // the result.
    bool valid = r.valid;
    record([&] { holePunches.push_back(std::move(r)); });
    return valid ? JsonResponse(req, 200, R"({"valid":true})") : TextResponse(req, 401, "unknown token");
  }

  // Settles on a status first, records it, and then either refuses over HTTP or starts a session;
  // 101 stands for accepted. The tests run in order, so a wrong path gives 404 without using up a
  // queued rejection, and a queued rejection wins over a missing client type or an unknown token.
  template <class Stream>
  net::awaitable<void> serveUpgrade(Stream stream, http::request<http::string_body> req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    auto query = ParseQuery(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
    int status = 101;
    if (path != "/api/ws") {
      status = 404;
    } else if (!handshakeRejects.empty()) {
      status = handshakeRejects.front();
      handshakeRejects.pop_front();
    } else if (query["clientType"] != "client") {
      status = 400;
    } else if (!issuedTokens.contains(query["token"])) {
      status = 401;
    }
    record([&] { handshakes.push_back(HandshakeRecord{target, query, status, options.clock->Now()}); });
    beast::error_code ec;
    if (status != 101) {
      auto res = TextResponse(req, status, status == 401 ? "unauthorized" : "rejected");
      // The stream belongs to this coroutine and closes when it returns, so the reply tells the
      // client not to reuse the connection.
      res.keep_alive(false);
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    auto session = std::make_shared<Session<Stream>>(std::move(stream), *this);
    // The session is passed to its own run() as a shared pointer, which keeps it alive for as long
    // as the coroutine reads from it.
    co_await session->run(std::move(req), session);
  }

  // ---- WebSocket sessions ----

  template <class Stream>
  struct Session final : SessionBase {
    Session(Stream s, Impl& server) : ws(std::move(s)), server(server) {}

    net::awaitable<void> run(http::request<http::string_body> req, std::shared_ptr<Session> self) {
      beast::error_code ec;
      // 64 << 20 is 67,108,864 bytes; a larger message fails the read and so ends the session.
      ws.read_message_max(64u << 20);
      co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      // Called only after the handshake is complete, because opened() may queue frames at once.
      // The early return above skips closed() too, so the two calls stay paired.
      server.opened(self);
      beast::flat_buffer buffer;
      for (;;) {
        co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        server.received(*this, ws.got_binary(), beast::buffers_to_string(buffer.data()));
        // The read appends to the buffer, so without this the next message would arrive glued to
        // this one.
        buffer.consume(buffer.size());
      }
      server.closed(self);
    }

    void enqueue(OutFrame frame) override {
      queue.push_back(std::move(frame));
      // A running writer takes the new frame in its own loop. Starting a second one would put two
      // writes on the stream at once.
      if (writing) return;
      writing = true;
      net::co_spawn(ws.get_executor(), writer(std::static_pointer_cast<Session>(shared_from_this())),
                    net::detached);
    }

    // `self` keeps the session alive while frames are in flight.
    net::awaitable<void> writer([[maybe_unused]] std::shared_ptr<Session> self) {
      while (!queue.empty()) {
        // Moved into a local of the coroutine, so the payload stays in place until the write has
        // completed, even if enqueue() grows the queue meanwhile.
        OutFrame f = std::move(queue.front());
        queue.pop_front();
        beast::error_code ec;
        if (f.kind == OutFrame::Close) {
          co_await ws.async_close(ws::close_reason(static_cast<ws::close_code>(f.code), f.payload), net::redirect_error(net::use_awaitable, ec));
        } else {
          ws.binary(f.kind == OutFrame::Binary);
          co_await ws.async_write(net::buffer(f.payload), net::redirect_error(net::use_awaitable, ec));
        }
        // After a failed write the remaining frames are thrown away, which ends the loop. The
        // session itself is removed by run(), once its read fails.
        if (ec) queue.clear();
      }
      // Nothing suspends between the last empty check and this line, so no frame can slip in
      // unseen; the next enqueue() starts a new writer.
      writing = false;
    }

    // Cuts the TCP connection without a WebSocket close frame. The session is not taken off the
    // list here: the pending read in run() fails later and calls closed(). That lets stop() loop
    // over the sessions while dropping them.
    void drop() override {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    }

    ws::stream<Stream> ws;
    Impl& server;
    std::deque<OutFrame> queue;
    bool writing = false;
  };

  // The newest session sits at the back of the list, where toNewest() and DropConnection() look
  // for it.
  void opened(const std::shared_ptr<SessionBase>& s) {
    // A waiter woken here may call Send() at once. Its work is posted to this same thread and runs
    // after this function has returned, so it finds the session in the list, with the onConnect
    // frames queued ahead of its own.
    record([&] {
      s->id = ++connections;
      ++open;
    });
    sessions.push_back(s);
    for (const auto& m : scenario.onConnect) s->enqueue(OutFrame{OutFrame::Text, websocket::EncodeEnvelope(m)});
  }

  void closed(const std::shared_ptr<SessionBase>& s) {
    // Removed before the count drops, so a caller that sees the new number can no longer reach
    // this session through toNewest().
    std::erase(sessions, s);
    record([&] { --open; });
  }

  // Stores each message, decodable or not, and answers only those that decoded. A frame that fails
  // to decode is kept with valid set to false and its raw bytes, so that tests can look at it.
  void received(SessionBase& s, bool binary, std::string raw) {
    ReceivedMessage rec;
    rec.connection = s.id;
    rec.at = options.clock->Now();
    auto msg = websocket::DecodeFrame(binary, raw);
    rec.valid = msg.has_value();
    if (msg) rec.message = *msg;
    rec.raw = std::move(raw);
    record([&] {
      // Numbers start at 1 and grow over all connections together, so an afterSeq of 0 in
      // WaitForMessage() covers the whole history.
      rec.seq = ++seq;
      messages.push_back(rec);
    });
    if (msg) answer(s, *msg);
  }

  // The scenario's automatic answers.
  void answer(SessionBase& s, const WSMessage& msg) {
    auto chainId = [&]() -> std::optional<std::string> {
      if (msg.Data.is_object()) {
        auto it = msg.Data.find("chainId");
        if (it != msg.Data.end() && it->is_string()) return it->get<std::string>();
      }
      return std::nullopt;
    };
    if (msg.Type == websocket::msgtype::kRegister && scenario.connect) {
      WSMessage connect{std::string(websocket::msgtype::kWgConnect), *scenario.connect, 0};
      // Learned before sending, because a later unrelay request is answered with the endpoint kept
      // for the site.
      learnSites(connect);
      s.enqueue(OutFrame{OutFrame::Text, websocket::EncodeEnvelope(connect)});
    }
    if (auto reply = pathAnswer(msg)) {
      if (scenario.paths.delay > Duration::zero()) {
        // Late answers go to whichever connection is the newest by then.
        auto timer = std::make_shared<net::steady_timer>(ioc, scenario.paths.delay);
        timer->async_wait([this, timer, text = websocket::EncodeEnvelope(*reply)](beast::error_code ec) {
          if (!ec && !sessions.empty()) sessions.back()->enqueue(OutFrame{OutFrame::Text, text});
        });
      } else {
        s.enqueue(OutFrame{OutFrame::Text, websocket::EncodeEnvelope(*reply)});
      }
    }
    if (msg.Type == websocket::msgtype::kPingRequest && scenario.pingExitNodes) {
      Json data = Json::object();
      data["exitNodes"] = *scenario.pingExitNodes;
      // The field is sent even if the request had no chainId; it is then an empty text.
      data["chainId"] = chainId().value_or("");
      s.enqueue(OutFrame{OutFrame::Text, websocket::EncodeEnvelope(
                                             WSMessage{std::string(websocket::msgtype::kPingExitNodes), data, 0})});
    }
    if (auto it = scenario.replies.find(msg.Type); it != scenario.replies.end()) {
      for (const auto& r : it->second) {
        // Works on a copy, so the chainId of one request does not stay in the scenario and leak
        // into later replies.
        WSMessage reply = r.message;
        if (r.echoChainId && chainId()) {
          // A key can only be set on an object, so data of another kind is replaced by an object
          // that holds just the chainId. If the request carried no chainId, the reply goes out as
          // written in the scenario.
          if (!reply.Data.is_object()) reply.Data = Json::object();
          reply.Data["chainId"] = *chainId();
        }
        s.enqueue(OutFrame{OutFrame::Text, websocket::EncodeEnvelope(reply)});
      }
    }
  }

  // The answer to a path request, if the scenario gives one.
  std::optional<WSMessage> pathAnswer(const WSMessage& msg) {
    static const std::map<std::string, std::string> kAnswers = {{"client/wg/relay", "client/wg/peer/relay"},
                                                                {"client/wg/unrelay", "client/wg/peer/unrelay"},
                                                                {"client/wg/local", "client/wg/peer/local"},
                                                                {"client/wg/unlocal", "client/wg/peer/unlocal"}};
    auto type = kAnswers.find(msg.Type);
    const auto& paths = scenario.paths;
    // A relayEndpoint in the scenario switches on the answers for all four types, not just for
    // relay. A type listed in "refuse" gets no message at all, so the client sees silence instead
    // of an error.
    if (type == kAnswers.end() || !paths.relayEndpoint || paths.refuse.contains(msg.Type) || !msg.Data.is_object()) {
      return std::nullopt;
    }
    auto siteId = msg.Data.find("siteId");
    if (siteId == msg.Data.end() || !siteId->is_number_integer()) return std::nullopt;
    Json data = Json::object();
    data["siteId"] = *siteId;
    // For example, client/wg/relay with siteId 3 is answered by client/wg/peer/relay with siteId 3
    // and the scenario's relay address and port. The local and unlocal answers carry only the
    // siteId, plus the chainId if there was one.
    if (msg.Type == "client/wg/relay") {
      data["relayEndpoint"] = *paths.relayEndpoint;
      data["relayPort"] = paths.relayPort;
    } else if (msg.Type == "client/wg/unrelay") {
      // knownSites is also written by threads that call Send(), so even the I/O thread has to lock
      // here. An unrelay for a site that was never described gets no answer.
      std::lock_guard lock(mu);
      auto site = knownSites.find(siteId->get<int64_t>());
      if (site == knownSites.end()) return std::nullopt;
      data["endpoint"] = site->second.value("endpoint", "");
    }
    if (auto chain = msg.Data.find("chainId"); chain != msg.Data.end()) data["chainId"] = *chain;
    return WSMessage{type->second, data, 0};
  }

  // Merges field by field, so an update that names only some fields keeps the others. If site 7
  // was sent with endpoint "a" and a name, an update with endpoint "b" changes the endpoint and
  // leaves the name. Runs on the I/O thread or on the thread that calls Send().
  void learnSites(const WSMessage& m) {
    auto sites = sitesIn(m);
    if (sites.empty()) return;
    std::lock_guard lock(mu);
    for (const auto& site : sites) {
      auto id = site.find("siteId");
      if (id == site.end() || !id->is_number_integer()) continue;
      Json& known = knownSites[id->get<int64_t>()];
      if (!known.is_object()) known = Json::object();
      for (const auto& [k, v] : site.items()) known[k] = v;
    }
  }

  // Success means that the frame was queued on the most recently opened session still in the list,
  // not that the client has received it.
  Status toNewest(OutFrame frame) {
    return onIo([&]() -> Status {
      if (sessions.empty()) return Fail("no connection");
      sessions.back()->enqueue(std::move(frame));
      return {};
    });
  }

  // Records under the history lock and wakes the waiters.
  template <class F>
  void record(F fn) {
    {
      std::lock_guard lock(mu);
      fn();
    }
    cv.notify_all();
  }

  template <class Pred>
  bool waitFor(Duration timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  ServerOptions options;
  net::io_context ioc;
  // Keeps ioc.run() from returning when nothing is pending, so the thread lasts until stop().
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  Certificate cert;
  std::thread thread;
  uint16_t port = 0;

  // I/O thread only.
  std::vector<std::shared_ptr<SessionBase>> sessions;
  // The working copy that SetScenario() and SetPathAnswers() change; options.scenario stays as it
  // was given.
  Scenario scenario;
  std::set<std::string> issuedTokens;
  std::map<std::string, std::string> tokenClients;  // the client identifier each token went to
  struct QueuedTokenReply {
    int status;
    std::string body;
    std::string location;  // a redirect's target
  };
  std::deque<QueuedTokenReply> tokenQueue;
  // While set, it answers each token request that finds the queue empty; nullopt brings back the
  // normal check.
  std::optional<std::pair<int, std::string>> tokenOverride;
  std::deque<int> handshakeRejects;
  uint64_t tokenCounter = 0;
  WebApi web;  // its own lock: the admin endpoint reaches it directly

  // History, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<TokenRequestRecord> tokenRequests;
  std::vector<HandshakeRecord> handshakes;
  std::vector<HolePunchRecord> holePunches;
  std::vector<ReceivedMessage> messages;
  std::map<int64_t, Json> knownSites;
  uint64_t seq = 0;
  // Counts the sessions ever opened and never falls, while open counts those that are open now.
  int connections = 0;
  int open = 0;
};

FakeControlServer::FakeControlServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
FakeControlServer::~FakeControlServer() { Stop(); }

Status FakeControlServer::Start() { return impl_->start(); }
void FakeControlServer::Stop() { impl_->stop(); }
uint16_t FakeControlServer::Port() const { return impl_->port; }

// Uses the port found by start(), so before a successful Start() the URL ends in port 0.
std::string FakeControlServer::URL() const {
  return fmt::format("{}://{}", impl_->options.tls ? "https" : "http",
                     JoinHostPort(impl_->options.listenAddress, std::to_string(impl_->port)));
}

// Filled by Start() when TLS is on.
std::string FakeControlServer::CertificatePEM() const { return impl_->cert.certPEM; }

// Queued replies and redirects share one queue and are used up in the order of the calls.
void FakeControlServer::QueueTokenReply(int status, std::string body, int count) {
  impl_->onIo([&] {
    for (int i = 0; i < count; ++i) impl_->tokenQueue.push_back({status, body, ""});
  });
}

void FakeControlServer::QueueTokenRedirect(int status, std::string location) {
  impl_->onIo([&] { impl_->tokenQueue.push_back({status, "", std::move(location)}); });
}

void FakeControlServer::SetTokenReply(std::optional<std::pair<int, std::string>> reply) {
  impl_->onIo([&] { impl_->tokenOverride = std::move(reply); });
}

void FakeControlServer::RejectHandshakes(int status, int count) {
  impl_->onIo([&] {
    for (int i = 0; i < count; ++i) impl_->handshakeRejects.push_back(status);
  });
}

// Replaces the answers for what arrives from now on. Issued tokens and open sessions stay, and the
// web API keeps its own state, which UpdateWeb() changes.
void FakeControlServer::SetScenario(Scenario scenario) {
  impl_->onIo([&] { impl_->scenario = std::move(scenario); });
}

Status FakeControlServer::UpdateWeb(const Json& patch) { return impl_->web.Update(patch); }
void FakeControlServer::ExpireWebTokens() { impl_->web.ExpireAccessTokens(); }
WebCounters FakeControlServer::WebCounts() const { return impl_->web.Counters(); }

// Open sessions go on, since the token is checked only at the handshake. A new handshake with an
// old token gets 401 until the client fetches a fresh one.
void FakeControlServer::RevokeTokens() {
  impl_->onIo([&] { impl_->issuedTokens.clear(); });
}

void FakeControlServer::SetPathAnswers(PathAnswers answers) {
  impl_->onIo([&] { impl_->scenario.paths = std::move(answers); });
}

std::map<int64_t, Json> FakeControlServer::KnownSites() const {
  std::lock_guard lock(impl_->mu);
  return impl_->knownSites;
}

// Gathers the distinct public keys from the register messages in order of first appearance, so a
// client that registers again with the same key adds nothing.
std::vector<std::string> FakeControlServer::ClientKeys() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> keys;
  for (const auto& m : impl_->messages) {
    if (m.message.Type != websocket::msgtype::kRegister || !m.message.Data.is_object()) continue;
    auto key = m.message.Data.find("publicKey");
    if (key != m.message.Data.end() && key->is_string() &&
        std::find(keys.begin(), keys.end(), key->get<std::string>()) == keys.end()) {
      keys.push_back(key->get<std::string>());
    }
  }
  return keys;
}

Status FakeControlServer::Send(const WSMessage& message, bool gzip) {
  // Must come before the send: the client may react at once with an unrelay request, and
  // pathAnswer() then needs the site's endpoint.
  impl_->learnSites(message);
  std::string text = websocket::EncodeEnvelope(message);
  if (gzip) return impl_->toNewest(OutFrame{OutFrame::Binary, websocket::GzipCompress(text)});
  return impl_->toNewest(OutFrame{OutFrame::Text, std::move(text)});
}

// Sends the bytes as they are, with no envelope and without learning sites from them, so a test
// can send frames that do not decode.
Status FakeControlServer::SendRaw(std::string payload, bool binary) {
  return impl_->toNewest(OutFrame{binary ? OutFrame::Binary : OutFrame::Text, std::move(payload)});
}

// The close frame joins the end of the queue, so frames sent earlier still go out before it.
Status FakeControlServer::CloseConnection(uint16_t code, std::string reason) {
  return impl_->toNewest(OutFrame{OutFrame::Close, std::move(reason), code});
}

// Unlike CloseConnection(), this skips the queue and gives the client no close code; frames still
// waiting are lost.
Status FakeControlServer::DropConnection() {
  return impl_->onIo([&]() -> Status {
    if (impl_->sessions.empty()) return Fail("no connection");
    impl_->sessions.back()->drop();
    return {};
  });
}

std::vector<TokenRequestRecord> FakeControlServer::TokenRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokenRequests;
}

std::vector<HandshakeRecord> FakeControlServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<HolePunchRecord> FakeControlServer::HolePunches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holePunches;
}

// An empty type selects everything, including the messages that failed to decode.
std::vector<ReceivedMessage> FakeControlServer::Messages(std::string_view type) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedMessage> out;
  for (const auto& m : impl_->messages) {
    if (type.empty() || m.message.Type == type) out.push_back(m);
  }
  return out;
}

// Returns the earliest match with a number above afterSeq, or nothing on a timeout. To wait for a
// new message, pass the seq of the last one seen: with 5, the search starts at number 6. A match
// already in the history is returned without waiting.
std::optional<ReceivedMessage> FakeControlServer::WaitForMessage(std::string_view type, Duration timeout,
                                                                 uint64_t afterSeq) const {
  std::optional<ReceivedMessage> found;
  impl_->waitFor(timeout, [&] {
    for (const auto& m : impl_->messages) {
      if (m.seq > afterSeq && (type.empty() || m.message.Type == type)) {
        // Copied while mu is held, because the vector may move its elements as soon as the lock is
        // released.
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

int FakeControlServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

int FakeControlServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool FakeControlServer::WaitForConnections(int count, Duration timeout) const {
  // The total only grows, so "at least" cannot miss a connection that opens and closes quickly.
  return impl_->waitFor(timeout, [&] { return impl_->connections >= count; });
}

bool FakeControlServer::WaitForOpenConnections(int count, Duration timeout) const {
  // This number also falls, so it is compared for equality; a count of 0 waits until every session
  // has ended.
  return impl_->waitFor(timeout, [&] { return impl_->open == count; });
}

bool FakeControlServer::WaitForTokenRequests(std::size_t count, Duration timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->tokenRequests.size() >= count; });
}

}  // namespace norvan::fakecontrol
