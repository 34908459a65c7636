// The daemon's profiling endpoint (PPROF_ADDR): a small HTTP server for operators that shows
// what the process is using right now, read from /proc/self:
//   GET /debug/pprof/          JSON summary: pid, uptime, threads, open descriptors, resident
//                              and peak memory, virtual size, CPU time
//   GET /debug/pprof/status    the kernel's own status text of the process
//   GET /debug/pprof/threads   one line per thread: id, name, state, CPU time
// A host-less address (":6060") listens on the loopback address only.
//
// Threads: the HTTP server's own (one I/O thread, one request thread); Stop joins them.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace norvan::api {
class HttpServer;
}

namespace norvan::client {

class ProfilingServer {
 public:
  static Result<std::unique_ptr<ProfilingServer>> Listen(const std::string& addr);
  ~ProfilingServer();
  void Stop();
  std::string Address() const;

 private:
  explicit ProfilingServer(std::unique_ptr<api::HttpServer> server);
  std::unique_ptr<api::HttpServer> server_;
};

// The JSON summary of /debug/pprof/ for this process.
nlohmann::ordered_json ProcessSummary();

}  // namespace norvan::client
