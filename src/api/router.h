// The routes of the local control API, apart from any transport: a decoded request in, a
// response out. The HTTP server feeds it from sockets; tests and the fuzzer feed it
// directly.
//
// Threads: Handle runs on a request thread; it may run concurrently with itself and with
// the API's setters. It holds no lock of its own and takes the API's status lock only while
// reading or resetting the status model, never while a callback runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace norvan::api {

class API;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // "/logs?limit=5" (an absolute URL is accepted too)
  std::string body;
  ContextPtr ctx;      // ends when the client goes away or the server stops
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

class Router {
 public:
  explicit Router(API& api) : api_(api) {}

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
};

}  // namespace norvan::api
