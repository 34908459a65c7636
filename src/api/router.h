// The routes of the local control API, apart from any transport: a decoded request in, a
// response out. The HTTP server feeds it from sockets; tests and the fuzzer feed it
// directly.
//
// Threads: Handle runs on a request thread; it may run concurrently with itself and with
// the API's setters. It holds no lock of its own and takes the API's status lock only while
// reading or resetting the status model, never while a callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "base/context.h"

namespace norvan::api {

// Who sent a request, as far as its transport can tell.
struct Caller {
  enum class Transport : uint8_t { InProcess, LocalSocket, Pipe, TCP };
  Transport transport = Transport::InProcess;
  // Root, the daemon's own user or a member of the operators' group. Only the local socket
  // identifies users; the other transports leave it true (see access.h).
  bool mayDrive = true;
  // Whose connections count together against the per-caller cap ("uid 1000", a Windows
  // account's SID, a remote address); empty when the transport cannot tell callers apart.
  std::string identity;
  uint16_t localPort = 0;  // TCP: the port the client connected to
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // "/logs?limit=5" (an absolute URL is accepted too)
  std::string body;
  ContextPtr ctx;      // ends when the client goes away or the server stops
  Caller caller = {};
  // The headers the access rules read; nullopt when absent (Host also when repeated).
  std::optional<std::string> host = std::nullopt;
  std::optional<std::string> origin = std::nullopt;
  std::string contentType = {};
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
  // Runs on a request thread once the response has been sent, or could not be.
  std::function<void()> afterWrite;
};

// What a server does with each request: the API's router, or another endpoint's handler.
using RequestHandler = std::function<Response(const Request&)>;

// Plain-text error replies: the message and a line feed.
Response TextError(int status, std::string_view message);
// Refusals that come before any route: {"error": message} and a line feed.
Response JSONError(int status, std::string_view message);

// Runs `handler` on `req`; an exception it throws becomes a logged 500 reply instead of
// ending the thread (and with it the process).
Response HandleGuarded(const std::function<Response(const Request&)>& handler, const Request& req);

class Router {
 public:
  explicit Router(API& api, AccessPolicy policy = {}) : api_(api), policy_(std::move(policy)) {}

  Response Handle(const Request& req);

 private:
  Response handleConnect(const Request& req);
  Response handleStatus(const Request& req);
  Response handleUserToken(const Request& req);
  Response handleMetadata(const Request& req);
  Response handleDisconnect(const Request& req);
  Response handleExit(const Request& req);
  Response handleHealth(const Request& req);
  Response handleRebind(const Request& req);
  Response handlePowerMode(const Request& req);
  Response handleJITConnect(const Request& req);
  Response handleDiagnose(const Request& req);
  Response handleLogs(const Request& req, std::string_view path, std::string_view query);
  Response handleRoutingRules(const Request& req);

  API& api_;
  const AccessPolicy policy_;
};

}  // namespace norvan::api
