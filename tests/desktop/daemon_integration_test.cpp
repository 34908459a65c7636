// The desktop core against the real norvan-client: installed and run as a service by the
// built-in supervisor in a temporary data root, reached over its API socket through the link,
// stopped to see the poll report it offline, and started again through EnsureDaemon, once as
// the service and once as a detached process from a path with a quote in it.
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/core/app.h"
#include "desktop/fakes.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace norvan::desktop {
namespace {

using namespace std::chrono_literals;
using norvan::testing::ReadFile;
using norvan::testing::ScopedEnv;
using norvan::testing::TempDir;
using testing::FakeShell;

const std::string kBinary = NORVAN_CLIENT_BINARY;

// The real system, with the user's log directory moved into the test's and every detached
// start remembered so that the test can end what it started.
class RecordingSystem final : public System {
 public:
  explicit RecordingSystem(std::string logDir) : logDir_(std::move(logDir)) {}
  std::string Hostname() override { return real().Hostname(); }
  std::string MachineId() override { return real().MachineId(); }
  std::string KernelVersion() override { return real().KernelVersion(); }
  int NetworkInterfaceCount() override { return real().NetworkInterfaceCount(); }
  std::string Getenv(std::string_view name) override { return real().Getenv(name); }
  Result<std::string> ExecutablePath() override { return real().ExecutablePath(); }
  Result<platform::ProcessResult> Run(const std::vector<std::string>& argv) override { return real().Run(argv); }
  Result<int> StartDetached(const std::vector<std::string>& argv) override {
    auto pid = real().StartDetached(argv);
    if (pid) {
      std::lock_guard lock(mu_);
      started_.push_back(*pid);
    }
    return pid;
  }
  std::string LookPath(std::string_view name) override { return real().LookPath(name); }
  MonoTime Now() override { return real().Now(); }
  void Sleep(Duration d) override { real().Sleep(d); }
  bool IsPrivileged() override { return real().IsPrivileged(); }
  std::vector<int> EndpointLockHolders(const std::vector<std::string>& e) override {
    return real().EndpointLockHolders(e);
  }
  Status OpenExternal(const std::string&) override { return {}; }
  Status RegisterURLScheme(const std::string&) override { return {}; }
  std::string DaemonLogDir() override { return logDir_; }

  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  static System& real() { return RealSystem(); }
  std::string logDir_;
  std::mutex mu_;
  std::vector<int> started_;
};

bool alive(int pid) { return ::kill(pid, 0) == 0; }

class DesktopDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The detached daemon programs first: interrupted, they stop the service they started.
    for (int pid : sys.Started()) ::kill(pid, SIGINT);
    for (int i = 0; i < 100; ++i) {
      bool any = false;
      for (int pid : sys.Started()) any = any || alive(pid);
      if (!any) break;
      std::this_thread::sleep_for(100ms);
    }
    for (int pid : sys.Started()) ::kill(pid, SIGKILL);
    (void)client({"stop"});
    auto pid = ReadFile(dir / "Norvan/service/DovoduZareviDuruvor.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  platform::ProcessResult client(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::RunProcess(argv);
    return r ? *r : platform::ProcessResult{-1, r.error().message()};
  }

  std::unique_ptr<App> makeApp(std::string binary = kBinary) {
    AppOptions o;
    // The daemon's socket is the second candidate: the link has to find it.
    o.endpoints = {dir / "missing.sock", socket};
    o.system = &sys;
    o.findDaemonBinary = [binary] { return binary; };
    o.backgroundTasks = false;
    return std::make_unique<App>(std::move(o));
  }

  TempDir dir;
  ScopedEnv programData{"PROGRAMDATA", dir.path().string()};
  ScopedEnv backend{"NORVAN_SERVICE_MANAGER", "supervisor"};
  // The default socket is one per machine; this daemon gets its own.
  std::string socket = dir / "api.sock";
  ScopedEnv socketEnv{"SOCKET_PATH", socket};
  RecordingSystem sys{dir / "logs"};
  FakeShell shell;
};

TEST_F(DesktopDaemonTest, LinkPollAndServiceRestart) {
  ASSERT_EQ(client({"install"}).exitCode, 0);
  ASSERT_EQ(client({"start", "--enable-api"}).exitCode, 0);
  auto app = makeApp();
  app->Startup(shell, {});
  ASSERT_TRUE(app->WaitDaemonReady(15s));

  auto status = app->GetStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["connected"], false);
  EXPECT_EQ(app->Link().ActiveSocketPath(), socket);
  // Without a tunnel the daemon may refuse these; either way its answer reaches the page.
  for (auto r : {app->GetDiagnostics(), app->GetRoutingRules()}) {
    EXPECT_TRUE(r || r.error().message().starts_with("daemon request failed with status ")) << r.error().message();
  }
  EXPECT_TRUE(app->GetLogs().is_array()) << app->GetLogs().dump();
  EXPECT_EQ(app->ClearLogs(), true);
  auto metadata = app->UpdateMetadata(std::nullopt, std::nullopt);
  EXPECT_TRUE(metadata) << metadata.error().message();
  EXPECT_EQ(app->EnsureDaemon(), Json::parse(R"({"success":true,"message":"安全核心服务已在运行中"})"));

  app->PollOnce();
  ASSERT_EQ(shell.Events("event:daemon-status-updated").size(), 1u);
  EXPECT_EQ((*shell.Events("event:daemon-status-updated")[0].payload)["online"], true);

  ASSERT_EQ(client({"stop"}).exitCode, 0);
  for (int i = 0; i < 4; ++i) app->PollOnce();
  auto updates = shell.Events("event:daemon-status-updated");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ((*updates[1].payload)["online"], false);
  EXPECT_EQ(app->Tray()->CurrentStatus(), "Disconnected");

  // The service is there but stopped: EnsureDaemon starts it through the daemon's console.
  EXPECT_EQ(app->EnsureDaemon(), Json::parse(R"({"success":true,"message":"安全核心服务已就绪"})"));
  EXPECT_TRUE(sys.Started().empty());
  app->PollOnce();
  EXPECT_EQ((*shell.Events("event:daemon-status-updated").back().payload)["online"], true);
}

TEST_F(DesktopDaemonTest, DetachedStartFromAPathWithAQuote) {
  std::filesystem::create_directories(dir.path() / "it's here");
  std::string quoted = dir / "it's here/norvan-client";
  std::filesystem::create_symlink(kBinary, quoted);
  auto app = makeApp(quoted);
  app->Startup(shell, {});

  auto result = app->EnsureDaemon();
  EXPECT_EQ(result, Json::parse(R"({"success":true,"message":"安全核心服务已就绪"})")) << result.dump();
  ASSERT_EQ(sys.Started().size(), 1u);
  EXPECT_TRUE(alive(sys.Started()[0]));
  EXPECT_TRUE(app->GetStatus());
  // The daemon writes to the log file the desktop chose for it.
  for (int i = 0; i < 50 && !std::filesystem::exists(dir.path() / "logs" / "norvan-client.log"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "norvan-client.log"));
}

}  // namespace
}  // namespace norvan::desktop
