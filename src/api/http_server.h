// The HTTP/1.1 server of the local control API (Boost.Beast behind this header).
//
// Threads: one I/O thread accepts connections, reads requests and writes responses; it
// never waits on a callback. Each complete request is handed to a fixed pool of request
// threads, which run the router (and so the API's callbacks) and pass the response back to
// the I/O thread. A connection's socket is touched by the I/O thread only.
// Limits: request bodies and headers are bounded, a stuck client is cut after the read or
// write time-out, beyond the connection cap new clients wait in the listen queue, and a
// caller beyond its own share of connections is refused (429). A route that throws is
// answered 500 and logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/router.h"
#include "base/error.h"

namespace norvan::api {

class HttpServer {
 public:
  // A server on a TCP address; a host-less address listens on 127.0.0.1 only.
  // Errors read "listen tcp 127.0.0.1:9452: bind: address already in use".
  static Result<std::unique_ptr<HttpServer>> ListenTCP(const std::string& addr,
                                                       std::unique_ptr<Router> router,
                                                       const ServerLimits& limits);
  // A TCP server that hands every request to `handler` instead of the API's router (other
  // small local endpoints of the daemon).
  static Result<std::unique_ptr<HttpServer>> ListenTCP(const std::string& addr, RequestHandler handler,
                                                       const ServerLimits& limits);
  // A server on a local socket path that every local user may reach; `policy` says who may
  // drive the daemon through it (access.h).
  static Result<std::unique_ptr<HttpServer>> ListenLocal(const std::string& path,
                                                         std::unique_ptr<Router> router,
                                                         const ServerLimits& limits, const AccessPolicy& policy);
  // A local server that hands every request to `handler` (the desktop's tests stand in for
  // the daemon with it, on the same socket or pipe the daemon uses).
  static Result<std::unique_ptr<HttpServer>> ListenLocal(const std::string& path, RequestHandler handler,
                                                         const ServerLimits& limits, const AccessPolicy& policy = {});
  ~HttpServer();

  // Starts the I/O thread and the request threads.
  void Run();
  // Closes the listener, cuts every connection, ends the contexts of running requests and
  // joins all threads (waiting for callbacks that are still running).
  void Stop();
  // "127.0.0.1:40123" or the socket path.
  std::string Address() const;
  // False for a TCP server on an address beyond loopback.
  bool ListensOnLoopback() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses `raw` as one request with the server's limits and routes it as if `caller` had sent
// it; returns the raw response bytes. Callbacks run on the calling thread; after-write
// actions do not run.
std::string ServeRawRequest(Router& router, std::string_view raw, const ServerLimits& limits,
                            const Caller& caller = {});

}  // namespace norvan::api
