// Boundary fakes for the desktop core's tests: a daemon on a real local endpoint (the API's own
// HTTP server with scripted routes, on a Unix socket or a named pipe), the shell that records
// what the App asks of the window and a System whose helper programs and clock are scripted
// (the scheduler is base's FakeScheduler).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_server.h"
#include "desktop/core/app.h"
#include "desktop/core/system.h"
#include "support/temp_dir.h"

namespace norvan::desktop::testing {

using namespace std::chrono_literals;

// A unique endpoint name for this test: a socket in `dir` on Linux, a pipe on Windows.
inline std::string TestEndpoint([[maybe_unused]] const norvan::testing::TempDir& dir, const std::string& name) {
#ifdef _WIN32
  // Pipe names share one namespace on the machine instead of living in the test's directory, so a
  // random number keeps concurrent runs apart.
  std::random_device rd;
  return "\\\\.\\pipe\\norvan-desktop-test-" + name + "-" + std::to_string(rd());
#else
  return dir / (name + ".sock");
#endif
}

// Copied out of the request, so an entry stays valid after the request has been answered. Headers
// are not kept.
struct SeenRequest {
  std::string method, target, body;
};

// The daemon's local API as the link sees it: routes answer as the test says, unknown routes
// with 404, and every request is kept.
class FakeDaemon {
 public:
  using Route = std::function<api::Response(const api::Request&)>;

  // Nothing listens until Start() is called, so a test can begin with the daemon absent.
  explicit FakeDaemon(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  // The server's handler uses this object's routes, log and mutex, so the server is stopped before
  // they are destroyed.
  ~FakeDaemon() { Stop(); }

  // Answers `method` `path` with `status` and `body` (JSON unless said otherwise).
  void On(const std::string& method, const std::string& path, int status, std::string body) {
    // Status and body are captured by value, so the route does not depend on the caller's
    // arguments. This forwards to the overload below, which does the locking.
    On(method, path, [status, body](const api::Request&) {
      api::Response r;
      r.status = status;
      r.contentType = "application/json";
      r.body = body;
      return r;
    });
  }
  void On(const std::string& method, const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    // The key is the method, a space and the path, as in "GET /x". Setting the same key again
    // replaces the earlier route, also while the server is running.
    routes_[method + " " + path] = std::move(route);
  }
  void Start() {
    auto server = api::HttpServer::ListenLocal(
        endpoint_, [this](const api::Request& req) { return handle(req); }, api::ServerLimits{});
    // ASSERT_TRUE returns from this function only: the test records the failure but carries on
    // after Start(), with no server.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Run();
  }
  // May be called repeatedly or before Start(). Routes and recorded requests survive, so a later
  // Start() brings the same daemon back on the same endpoint.
  void Stop() {
    if (server_) server_->Stop();
    server_.reset();
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<SeenRequest> Seen(const std::string& method, const std::string& path) const {
    std::vector<SeenRequest> out;
    // Seen() takes the lock and returns a copy. Locking here as well would deadlock, because the
    // mutex is not recursive.
    for (auto& r : Seen()) {
      if (r.method == method && r.target == path) out.push_back(r);
    }
    return out;
  }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  // Records the request, then looks up its route by exact method and target. The route is copied
  // under the lock but called after it is released, so a route may itself call On() or Seen(), or
  // block, without holding up other callers.
  api::Response handle(const api::Request& req) {
    Route route;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.body});
      auto it = routes_.find(req.method + " " + req.target);
      if (it != routes_.end()) route = it->second;
    }
    if (route) return route(req);
    return api::TextError(404, "404 page not found");
  }

  std::string endpoint_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<api::HttpServer> server_;
};

// An empty payload means the event was emitted without one, which differs from a payload of JSON
// null.
struct EmittedEvent {
  std::string name;
  std::optional<Json> payload;
};

// Counts requests rather than modelling a window: showing twice gives Shown() == 2, and hiding
// does not reduce it. The mutex lets calls arrive from other threads while the test reads.
class FakeShell final : public Shell {
 public:
  void Emit(std::string_view event, const std::optional<Json>& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
  }
  void ShowWindow() override {
    std::lock_guard lock(mu_);
    ++shown_;
  }
  void HideWindow() override {
    std::lock_guard lock(mu_);
    ++hidden_;
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }
  // An empty name selects all events; either way they come in the order they were emitted.
  std::vector<EmittedEvent> Events(const std::string& name = "") const {
    std::lock_guard lock(mu_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  int Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  int Hidden() const {
    std::lock_guard lock(mu_);
    return hidden_;
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
  int shown_ = 0, hidden_ = 0, quits_ = 0;
};

// A System whose helper programs answer as scripted (by the start of their argument list),
// whose clock moves only when something sleeps, and whose device facts are fixed.
class ScriptedSystem : public System {
 public:
  using Answer = std::function<Result<platform::ProcessResult>(const std::vector<std::string>&)>;

  // Answers programs whose arguments begin with `prefix`; later scripts win.
  void Script(std::vector<std::string> prefix, Answer answer) {
    std::lock_guard lock(mu_);
    // New scripts go to the front and Run() takes the first match, so a test can script
    // {"powershell"} broadly and then override a single command. Added in the reverse order, the
    // broad script would hide the specific one.
    scripts_.insert(scripts_.begin(), {std::move(prefix), std::move(answer)});
  }
  void Script(std::vector<std::string> prefix, int exitCode, std::string output) {
    Script(std::move(prefix), [exitCode, output](const std::vector<std::string>&) -> Result<platform::ProcessResult> {
      return platform::ProcessResult{exitCode, output};
    });
  }
  std::vector<std::vector<std::string>> Ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::vector<std::vector<std::string>> Detached() const {
    std::lock_guard lock(mu_);
    return detached_;
  }

  // These public facts are read without the mutex, so set them before other threads use the
  // system.
  std::string hostname = "test-host";
  std::string machineId = "0123456789abcdef0123456789abcdef";
  std::string kernel = "#1 SMP Debian";
  int interfaces = 3;
  std::map<std::string, std::string> env{{"USER", "alice"}};
  std::string executable = "/opt/norvan/norvan-desktop";
  std::map<std::string, std::string> onPath{{"powershell", "C:\\Windows\\System32\\powershell.exe"}};
  bool privileged = true;
  std::vector<int> lockHolders;
  std::string logDir;
  // When set, it decides the result of StartDetached(); otherwise each start succeeds with process
  // id 4242.
  std::function<Result<int>(const std::vector<std::string>&)> startDetached;
  std::vector<std::string> opened;
  std::vector<std::string> registered;

  std::string Hostname() override { return hostname; }
  std::string MachineId() override { return machineId; }
  std::string KernelVersion() override { return kernel; }
  int NetworkInterfaceCount() override { return interfaces; }
  std::string Getenv(std::string_view name) override {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  }
  Result<std::string> ExecutablePath() override { return executable; }
  // Each call is recorded, including those that match no script and fail as a program that is not
  // installed. `argv` must not be empty, since the failure text reads argv[0].
  Result<platform::ProcessResult> Run(const std::vector<std::string>& argv) override {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      ran_.push_back(argv);
      for (const auto& [prefix, a] : scripts_) {
        if (prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) {
          answer = a;
          break;
        }
      }
    }
    if (!answer) return Fail("exec " + argv[0] + ": executable file not found in $PATH");
    // Called after the lock is released, so an answer may call Script() to change what later
    // commands return.
    return answer(argv);
  }
  Result<int> StartDetached(const std::vector<std::string>& argv) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the outcome is decided, so failed attempts show up in Detached() too.
      detached_.push_back(argv);
    }
    if (startDetached) return startDetached(argv);
    return 4242;
  }
  std::string LookPath(std::string_view name) override {
    auto it = onPath.find(std::string(name));
    return it == onPath.end() ? std::string() : it->second;
  }
  MonoTime Now() override {
    std::lock_guard lock(mu_);
    return clock_.Now();
  }
  // Returns at once but moves the clock Now() reads by the same amount. A polling loop with a
  // ten-second limit therefore reaches it immediately, and Slept() gives the total.
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    clock_.Advance(d);
    slept_ += d;
  }
  Duration Slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }
  bool IsPrivileged() override { return privileged; }
  // The endpoints are ignored and the list never shrinks by itself, so a holder persists until the
  // test removes it.
  std::vector<int> EndpointLockHolders(const std::vector<std::string>&) override { return lockHolders; }
  Status OpenExternal(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    return {};
  }
  Status RegisterURLScheme(const std::string& exe) override {
    std::lock_guard lock(mu_);
    registered.push_back(exe);
    return {};
  }
  std::string DaemonLogDir() override { return logDir; }

 private:
  mutable std::mutex mu_;
  // Ordered from newest to oldest; Run() relies on this for precedence.
  std::vector<std::pair<std::vector<std::string>, Answer>> scripts_;
  std::vector<std::vector<std::string>> ran_, detached_;
  FakeClock clock_;
  Duration slept_{};
};

}  // namespace norvan::desktop::testing
