/*
 * Answers GET requests about the running process over HTTP. Listen starts a server that passes its
 * requests to handle, which picks the body by path and reads the figures anew each time, so
 * nothing is cached between requests. The state kept here is the start time behind the uptime and
 * the server that the object owns.
 */
#include "client/pprof.h"

#include "api/http_server.h"
#include "api/router.h"
#include "client/process_stats.h"

namespace norvan::client {

namespace {

// Taken during static initialisation, not at the first request, so uptime covers the run of the
// program.
const MonoTime kProcessStart = MonoClock::now();

api::Response handle(const api::Request& req) {
  if (req.method != "GET") return api::TextError(405, "Method not allowed");
  // Without a '?' find gives npos and the whole target stays; "/debug/pprof/status?x=1" becomes
  // "/debug/pprof/status".
  std::string path = req.target.substr(0, req.target.find('?'));
  api::Response resp;
  if (path == "/" || path == "/debug/pprof" || path == "/debug/pprof/") {
    resp.contentType = "application/json";
    resp.body = ProcessSummary().dump(2) + "\n";
  } else if (path == "/debug/pprof/status") {
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = ProcessStatusText();
  } else if (path == "/debug/pprof/threads") {
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = ThreadListText();
  } else {
    return api::TextError(404, "404 page not found");
  }
  return resp;
}

}  // namespace

nlohmann::ordered_json ProcessSummary() {
  ProcessStats stats = ReadProcessStats();
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so these assignments fix the order of the output.
  j["pid"] = stats.pid;
  j["uptimeSeconds"] = std::chrono::duration<double>(MonoClock::now() - kProcessStart).count();
  j["threads"] = stats.threads;
  j["openFiles"] = stats.openFiles;
  j["residentBytes"] = stats.residentBytes;
  j["peakResidentBytes"] = stats.peakResidentBytes;
  j["virtualBytes"] = stats.virtualBytes;
  j["cpuUserSeconds"] = stats.cpuUserSeconds;
  j["cpuSystemSeconds"] = stats.cpuSystemSeconds;
  return j;
}

ProfilingServer::ProfilingServer(std::unique_ptr<api::HttpServer> server) : server_(std::move(server)) {}

ProfilingServer::~ProfilingServer() { Stop(); }

Result<std::unique_ptr<ProfilingServer>> ProfilingServer::Listen(const std::string& addr) {
  api::ServerLimits limits;
  limits.requestThreads = 1;
  limits.maxConnections = 8;
  auto server = api::HttpServer::ListenTCP(addr, handle, limits);
  if (!server) return Fail(server.error());
  (*server)->Run();
  return std::unique_ptr<ProfilingServer>(new ProfilingServer(std::move(*server)));
}

// The destructor calls this again after an explicit Stop.
void ProfilingServer::Stop() {
  if (server_) server_->Stop();
}

std::string ProfilingServer::Address() const { return server_ ? server_->Address() : std::string(); }

}  // namespace norvan::client
