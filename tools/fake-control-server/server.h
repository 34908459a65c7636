// A control server for tests and the demo: the token route and the WebSocket control
// channel of the real server, plain or with TLS on a certificate made at start, scriptable
// while it runs. It issues tokens (checking the credentials when the scenario names them),
// accepts WebSocket connections that present an issued token with clientType=client,
// records every token request, handshake, message and the hole punches exit nodes report
// (checking their tokens), answers client/wg/register with the
// scenario's client/wg/connect and client/ping/request with client/ping/exitNodes, and lets
// the test push any message (text or gzip), close with a code or drop the connection.
//
// Threads: one I/O thread owns every socket; the public methods may be called from any
// thread (they post to it and wait), and the recorded history is guarded by a mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "fake-control-server/web.h"
#include "websocket/messages.h"

namespace norvan::fakecontrol {

using websocket::Json;
using websocket::WSMessage;

// One scripted answer to a message the client sends.
struct Reply {
  WSMessage message;
  bool echoChainId = false;  // copy the request's chainId into the reply's data
};

// How the server answers the client's path requests (client/wg/relay and unrelay, local
// and unlocal), as the real server does: relay with client/wg/peer/relay naming the relay,
// unrelay with client/wg/peer/unrelay naming the site's own endpoint, local and unlocal
// with their acknowledgements, each carrying the request's chain id. Without a relay
// endpoint the requests go unanswered.
struct PathAnswers {
  std::optional<std::string> relayEndpoint;  // host or address, no port
  uint16_t relayPort = 21820;
  std::set<std::string> refuse;  // request types left unanswered
  Duration delay{};              // answers go out this much later

  static Result<PathAnswers> FromJson(const Json& j);
};

// What the server answers on its own. Loaded from a JSON file:
//   { "credentials": {"clientId": "...", "secret": "..."},
//     "tokenExitNodes": [ExitNode...],          exit nodes delivered with a token
//     "connect": {WgData},                      answer to client/wg/register
//     "pingExitNodes": [candidates...],         answer to client/ping/request
//     "onConnect": [{"type": ..., "data": ...}],  pushed on every new connection
//     "replies": {"<type>": [{"type": ..., "data": ..., "echoChainId": true}]},
//     "web": {WebSettings},
//     "paths": {"relayEndpoint": "10.50.1.1", "relayPort": 21820,
//               "refuse": ["client/wg/relay"], "delay": "2s"} }
struct Scenario {
  std::optional<std::string> clientId;
  std::optional<std::string> secret;
  Json tokenExitNodes = Json::array();
  std::optional<Json> connect;
  std::optional<Json> pingExitNodes;
  std::vector<WSMessage> onConnect;
  std::map<std::string, std::vector<Reply>> replies;
  WebSettings web;  // the desktop page's web API (web.h)
  PathAnswers paths;

  static Result<Scenario> FromJson(const Json& j);
  static Result<Scenario> Load(const std::string& path);
};

struct ServerOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  bool tls = false;
  // Names the generated certificate is valid for.
  std::vector<std::string> certificateNames = {"localhost", "127.0.0.1", "::1"};
  Scenario scenario;
  // Stamps the records' times, so that a test on a fake clock can measure the client's
  // waits on it. Must outlive the server.
  const Clock* clock = &SystemClock();
};

struct TokenRequestRecord {
  std::string method;
  std::string target;  // path and query as received
  std::string contentType;
  std::string csrfToken;
  std::string body;
  MonoTime at;
};

struct HandshakeRecord {
  std::string target;
  std::map<std::string, std::string> query;  // decoded
  int status = 0;                            // 101 when accepted
  MonoTime at;
};

// A hole punch an exit node reported (POST /api/exit-node/holepunch): who it saw and where;
// valid when the token is one this server issued to that client identifier.
struct HolePunchRecord {
  std::string clientId;
  std::string token;
  std::string publicKey;
  std::string endpoint;  // the client's public address and port, as the exit node saw it
  bool valid = false;
  MonoTime at;
};

struct ReceivedMessage {
  uint64_t seq = 0;  // 1, 2, ... across connections
  int connection = 0;
  bool valid = false;  // the text was an envelope
  WSMessage message;
  std::string raw;
  MonoTime at;
};

class FakeControlServer {
 public:
  explicit FakeControlServer(ServerOptions options = {});
  ~FakeControlServer();
  FakeControlServer(const FakeControlServer&) = delete;
  FakeControlServer& operator=(const FakeControlServer&) = delete;

  Status Start();
  void Stop();

  uint16_t Port() const;
  // "http://127.0.0.1:port" or "https://..." (IPv6 in brackets).
  std::string URL() const;
  // The generated certificate (TLS only).
  std::string CertificatePEM() const;

  // ---- scripting ----
  // The next `count` token requests get this answer instead of a token.
  void QueueTokenReply(int status, std::string body, int count = 1);
  // The next token request is answered with a redirect (301, 302, 307, ...) to `location`.
  void QueueTokenRedirect(int status, std::string location);
  // Every token request gets this answer until cleared with nullopt.
  void SetTokenReply(std::optional<std::pair<int, std::string>> reply);
  // The next `count` WebSocket handshakes are refused with this status.
  void RejectHandshakes(int status, int count = 1);
  void SetScenario(Scenario scenario);
  // Make every issued token invalid (handshakes with them get 401).
  void RevokeTokens();
  // The web API: change what it serves, end every access token now, read its counters.
  Status UpdateWeb(const Json& patch);
  void ExpireWebTokens();
  WebCounters WebCounts() const;
  // Replaces how path requests are answered (the rest of the scenario stays).
  void SetPathAnswers(PathAnswers answers);

  // To the newest open connection. Errors: "no connection".
  Status Send(const WSMessage& message, bool gzip = false);
  Status SendRaw(std::string payload, bool binary);
  Status CloseConnection(uint16_t code, std::string reason = {});
  // Drops the TCP connection without a close frame.
  Status DropConnection();

  // ---- observing ----
  std::vector<TokenRequestRecord> TokenRequests() const;
  std::vector<HandshakeRecord> Handshakes() const;
  std::vector<HolePunchRecord> HolePunches() const;
  // Messages received so far, optionally of one type.
  std::vector<ReceivedMessage> Messages(std::string_view type = {}) const;
  // The first message of `type` (any type when empty) with a sequence number above
  // `afterSeq`, waiting up to `timeout`.
  std::optional<ReceivedMessage> WaitForMessage(std::string_view type, Duration timeout, uint64_t afterSeq = 0) const;
  // The sites the server has described to the client (the connect answer and every site
  // pushed since), by site id, and the public keys clients registered: what a relay needs
  // to recognise the handshakes it forwards.
  std::map<int64_t, Json> KnownSites() const;
  std::vector<std::string> ClientKeys() const;
  // Accepted WebSocket connections so far, and the number open now.
  int Connections() const;
  int OpenConnections() const;
  bool WaitForConnections(int count, Duration timeout) const;
  bool WaitForTokenRequests(std::size_t count, Duration timeout) const;
  bool WaitForOpenConnections(int count, Duration timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvan::fakecontrol
