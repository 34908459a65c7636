#include "client/pprof.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/http_server.h"
#include "api/router.h"
#include "platform/paths.h"

namespace norvan::client {

namespace {

const MonoTime kProcessStart = MonoClock::now();

// "VmRSS:	   1234 kB" -> 1234 * 1024; 0 when absent.
int64_t statusBytes(const std::string& status, std::string_view key) {
  std::size_t pos = status.find(std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  std::istringstream in(status.substr(pos + key.size() + 1));
  int64_t kb = 0;
  in >> kb;
  return kb * 1024;
}

int64_t statusNumber(const std::string& status, std::string_view key) {
  std::size_t pos = status.find(std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  std::istringstream in(status.substr(pos + key.size() + 1));
  int64_t n = 0;
  in >> n;
  return n;
}

int countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// utime and stime (fields 14 and 15) of a /proc stat line, in seconds.
std::pair<double, double> cpuSeconds(const std::string& stat) {
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return {0, 0};
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14 && fields; ++i) fields >> skip;
  double user = 0, sys = 0;
  fields >> user >> sys;
  double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / hz, sys / hz};
}

std::string readOr(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string();
}

std::string threadList() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name = readOr(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = readOr(base + "/stat");
    std::size_t paren = stat.rfind(')');
    char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    auto [user, sys] = cpuSeconds(stat);
    out += fmt::format("{} {} {} user={:.2f}s sys={:.2f}s\n", e->d_name, name, state, user, sys);
  }
  ::closedir(d);
  return out;
}

api::Response handle(const api::Request& req) {
  if (req.method != "GET") return api::TextError(405, "Method not allowed");
  std::string path = req.target.substr(0, req.target.find('?'));
  api::Response resp;
  if (path == "/" || path == "/debug/pprof" || path == "/debug/pprof/") {
    resp.contentType = "application/json";
    resp.body = ProcessSummary().dump(2) + "\n";
  } else if (path == "/debug/pprof/status") {
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = readOr("/proc/self/status");
  } else if (path == "/debug/pprof/threads") {
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = threadList();
  } else {
    return api::TextError(404, "404 page not found");
  }
  return resp;
}

}  // namespace

nlohmann::ordered_json ProcessSummary() {
  std::string status = readOr("/proc/self/status");
  auto [user, sys] = cpuSeconds(readOr("/proc/self/stat"));
  nlohmann::ordered_json j;
  j["pid"] = static_cast<int64_t>(::getpid());
  j["uptimeSeconds"] = std::chrono::duration<double>(MonoClock::now() - kProcessStart).count();
  j["threads"] = statusNumber(status, "Threads");
  j["openFiles"] = countEntries("/proc/self/fd");
  j["residentBytes"] = statusBytes(status, "VmRSS");
  j["peakResidentBytes"] = statusBytes(status, "VmHWM");
  j["virtualBytes"] = statusBytes(status, "VmSize");
  j["cpuUserSeconds"] = user;
  j["cpuSystemSeconds"] = sys;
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

void ProfilingServer::Stop() {
  if (server_) server_->Stop();
}

std::string ProfilingServer::Address() const { return server_ ? server_->Address() : std::string(); }

}  // namespace norvan::client
