// The fake control server's control interface for tests in other processes and for the demo:
// a small HTTP/JSON endpoint (plain HTTP, loopback by default). The README lists its routes.
//
// Threads: one accept thread and one thread per admin connection, so that a long /wait does
// not hold up other requests; every route calls the server's thread-safe methods.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "fake-control-server/server.h"

namespace norvan::fakecontrol {

class AdminServer {
 public:
  AdminServer(FakeControlServer& server, std::string listenAddress = "127.0.0.1", uint16_t port = 0);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  Status Start();
  void Stop();
  uint16_t Port() const;
  std::string URL() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Answers one admin request (method, target with query, body) with a status and a JSON body;
// the transport is the caller's. Exposed for tests.
std::pair<int, std::string> HandleAdminRequest(FakeControlServer& server, std::string_view method,
                                               std::string_view target, std::string_view body);

}  // namespace norvan::fakecontrol
