// A small HTTP CONNECT proxy for the proxy tests: it opens a TCP tunnel to the requested
// host:port and relays bytes both ways. Host names can be mapped to addresses, so a test can
// use a name that only the proxy resolves and thereby prove the client went through it.
//
// Threads: one I/O thread; the accessors may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace norvan::fakecontrol {

struct ProxyOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 0;
  std::map<std::string, std::string> hosts;  // name -> address the proxy connects to
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  Status Start();
  void Stop();
  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:port"
  // The authorities ("host:port") of every CONNECT request, in arrival order.
  std::vector<std::string> Targets() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvan::fakecontrol
