// The e2e tests' handle on the world of tests/e2e/world.py: brings it up for one test and
// down again (whatever happens), and offers what the tests do in it: the daemon's API over
// its socket, the fake control server's admin endpoint, and commands inside a namespace.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/http_client.h"

namespace norvan::e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::string text;  // standard output and error together
};

inline std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline Output Shell(const std::string& command) {
  Output out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Polls `check` until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 10s,
                       std::chrono::milliseconds interval = 100ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

struct WorldOptions {
  // The daemon gets the credentials on its command line and starts the tunnel itself.
  bool autoconnect = false;
  // Sites the server describes that never answer.
  int extraSites = 0;
  // The daemon's path monitor and route optimizer at test pace (a test-only setting).
  bool fastPaths = false;
};

class World {
 public:
  using Options = WorldOptions;

  // Brings up a world named after the process; Ok() tells whether it worked.
  explicit World(Options options = {}) {
    name_ = "e" + std::to_string(::getpid() % 10000000);
    dir_ = std::filesystem::temp_directory_path() / ("norvan-e2e-" + std::to_string(::getpid()));
    std::string args = "up --name " + name_ + " --state " + Quoted(dir_.string()) + " --bin " + NORVAN_BIN_DIR;
    if (options.autoconnect) args += " --autoconnect";
    if (options.extraSites > 0) args += " --extra-sites " + std::to_string(options.extraSites);
    if (options.fastPaths) args += " --test-only-path-monitor fast";
    auto out = world(args);
    if (out.status != 0) {
      error_ = out.text;
      return;
    }
    std::ifstream in(dir_ / "world.json");
    state_ = Json::parse(in, nullptr, false);
    ok_ = !state_.is_discarded();
  }
  ~World() {
    // The logs stay with a failed world's directory until the next run removes it.
    world("down --state " + Quoted(dir_.string()));
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const Json& State() const { return state_; }
  std::string Namespace(const std::string& role) const { return state_["namespaces"][role]; }
  std::string Tunnel() const { return state_["tunnel"]; }
  std::string SiteInterface(int n) const { return state_["sites"][std::to_string(n)]["interface"]; }
  std::string SiteKey(int n) const { return state_["sites"][std::to_string(n)]["publicKey"]; }

  // ---- the daemon's API ----
  api::testing::Reply Api(const std::string& method, const std::string& path, const std::string& body = {}) const {
    return api::testing::Do("unix:" + state_["apiSocket"].get<std::string>(), method, path, body);
  }
  Json Status() const { return Json::parse(Api("GET", "/status").body, nullptr, false); }
  int Connect() const {
    Json body = {{"id", "e2e-client"},
                 {"secret", "e2e-secret"},
                 {"endpoint", state_["controlURL"]},
                 {"interfaceName", Tunnel()},
                 {"mtu", 1420}};
    return Api("POST", "/connect", body.dump()).status;
  }
  bool WaitRegistered(std::chrono::milliseconds timeout = 15s) const {
    return Eventually([&] {
      Json s = Status();
      return s.is_object() && s.value("registered", false);
    }, timeout);
  }
  // The recent log messages of the daemon, oldest first.
  std::vector<std::string> Logs(int limit = 1000) const {
    std::vector<std::string> out;
    Json entries = Json::parse(Api("GET", "/logs?limit=" + std::to_string(limit)).body, nullptr, false);
    if (!entries.is_array()) return out;
    for (const auto& e : entries) out.push_back(e.value("message", ""));
    return out;
  }
  void ClearLogs() const { Api("DELETE", "/logs"); }

  // ---- the fake control server ----
  Output Admin(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    std::string cmd = "curl -s -m 20 -X " + method;
    if (!body.is_null()) cmd += " -d " + Quoted(body.dump());
    cmd += " " + Quoted(state_["adminURL"].get<std::string>() + path);
    return In("router", cmd);
  }
  Output Send(const std::string& type, const Json& data) const {
    return Admin("POST", "/send", Json{{"type", type}, {"data", data}});
  }
  // The next message of `type` the client sends after sequence `after`, or null.
  Json WaitMessage(const std::string& type, uint64_t after = 0, const std::string& timeout = "10s") const {
    auto out = Admin("GET", "/wait?type=" + type + "&after=" + std::to_string(after) + "&timeout=" + timeout);
    Json j = Json::parse(out.text, nullptr, false);
    return j.is_object() && j.contains("seq") ? j : Json();
  }
  uint64_t LastSeq() const {
    Json state = Json::parse(Admin("GET", "/state").text, nullptr, false);
    Json messages = state.is_object() ? state.value("messages", Json()) : Json();
    if (messages.is_number()) return messages.get<uint64_t>();
    return 0;
  }

  // The site record the world's scenario gives the server for site n.
  Json SiteConfig(int n) const {
    const auto& site = state_["sites"][std::to_string(n)];
    std::string network = site["networks"][0];
    network.replace(network.find(".1/"), 3, ".0/");
    return {{"siteId", n},
            {"name", "site-" + std::to_string(n)},
            {"endpoint", site["endpoint"]},
            {"publicKey", site["publicKey"]},
            {"serverIP", "100.90.128." + std::to_string(n)},
            {"serverPort", 51820},
            {"remoteSubnets", {network}},
            {"aliases", {{{"alias", site["alias"][0]}, {"aliasAddress", site["alias"][1]}}}}};
  }
  // Site 3 as the world describes it, with its LAN endpoint.
  Json LanSiteConfig() const {
    Json site = SiteConfig(3);
    site["localEndpoints"] = {"192.168.33.3:51820"};
    return site;
  }
  // A site's entry in the daemon's status (null when absent).
  Json Peer(int n) const {
    Json s = Status();
    if (!s.is_object() || !s.contains("peers") || !s["peers"].contains(std::to_string(n))) return Json();
    return s["peers"][std::to_string(n)];
  }

  // ---- the network between client and sites ----
  // Drops UDP to site n's public endpoint in the router (on = false lifts it).
  bool Block(int n, bool on = true) const {
    return world("block --state " + Quoted(dir_.string()) + " --site " + std::to_string(n) + (on ? "" : " --off"))
               .status == 0;
  }
  // Adds `ms` of latency each way to site n's public path (0 removes it).
  bool Delay(int n, int ms) const {
    return world("delay --state " + Quoted(dir_.string()) + " --site " + std::to_string(n) + " --ms " +
                 std::to_string(ms))
               .status == 0;
  }
  // The relay's counters: {"forwarded", "dropped", "sessions", "bySite": {"1": n}}.
  Json RelayStats() const { return Json::parse(world("relay-stats --state " + Quoted(dir_.string())).text, nullptr, false); }
  uint64_t RelayedFor(int n) const {
    Json s = RelayStats();
    if (!s.is_object() || !s["bySite"].contains(std::to_string(n))) return 0;
    return s["bySite"][std::to_string(n)].get<uint64_t>();
  }
  // Path test requests that crossed the router towards the sites so far.
  uint64_t MagicRequests() const {
    auto out = In("router", "nft list counter inet world magic");
    auto at = out.text.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(out.text.substr(at + 8));
  }
  // The address site n's WireGuard sends to for the client (the relay's, a LAN address...).
  std::string ClientEndpointAtSite(int n) const {
    auto out = Shell("wg show " + SiteInterface(n) + " endpoints");
    auto tab = out.text.find('\t');
    if (tab == std::string::npos) return "";
    std::string ep = out.text.substr(tab + 1);
    while (!ep.empty() && (ep.back() == '\n' || ep.back() == ' ')) ep.pop_back();
    return ep;
  }

  // world.py's other commands on this world ("start-daemon", "restart-daemon --autoconnect").
  Output Command(const std::string& args) const { return world(args + " --state " + Quoted(dir_.string())); }
  // The daemon's service process, as the supervisor recorded it (0 when none).
  long DaemonPid() const {
    std::ifstream in(state_["programData"].get<std::string>() + "/Norvan/service/DovoduZareviDuruvor.pid");
    long pid = 0;
    in >> pid;
    return pid;
  }

  // ---- commands in the world ----
  Output In(const std::string& role, const std::string& command) const {
    return Shell("ip netns exec " + Namespace(role) + " sh -c " + Quoted(command));
  }
  bool Ping(const std::string& address, int count = 1) const {
    return In("client", "ping -n -q -c " + std::to_string(count) + " -W 1 -i 0.2 " + address).status == 0;
  }
  bool EventuallyPing(const std::string& address, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return Ping(address); }, timeout, 50ms);
  }
  // Bytes a site's WireGuard interface received from the client so far.
  uint64_t SiteReceived(int n) const {
    auto out = Shell("wg show " + SiteInterface(n) + " transfer");
    uint64_t total = 0;
    std::istringstream lines(out.text);
    std::string key;
    uint64_t rx = 0, tx = 0;
    while (lines >> key >> rx >> tx) total += rx;
    return total;
  }
  std::string Routes() const { return In("client", "ip -4 route show").text; }

 private:
  static Output world(const std::string& args) {
    return Shell("python3 " + std::string(NORVAN_SOURCE_DIR) + "/tests/e2e/world.py " + args);
  }

  std::string name_;
  std::filesystem::path dir_;
  Json state_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace norvan::e2e
