// norvan-client.exe's service commands against the system's service control manager, with
// the service host running the daemon: install, start (with the local API), status, the API
// answering on "\\.\pipe\norvan", the saved start arguments under %PROGRAMDATA%\Norvan, a second
// daemon refused by the instance mutex, stop and remove. The service and the pipe are the
// machine's own, so this test runs alone.
#include <io.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/instance_lock.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace norvan::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string clientExe() {
  auto self = platform::ExecutablePath();
  return (fs::path(self.value()).parent_path() / "norvan-client.exe").string();
}

std::string run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{clientExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::RunProcess(argv);
  if (!r) return "run failed: " + r.error().message();
  return r->output;
}

std::string get(int fd, std::string_view target) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: pipe\r\nConnection: close\r\n\r\n";
  if (::_write(fd, req.data(), static_cast<unsigned>(req.size())) != static_cast<int>(req.size())) return "send failed";
  std::string out;
  char buf[4096];
  for (int n; (n = ::_read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The reply to GET `target` on the daemon's pipe, waiting for the daemon to come up.
std::string getFromDaemon(std::string_view target) {
  std::string last;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    auto fd = platform::DialLocal(platform::LocalSocketPath("norvan"));
    if (fd) return get(fd->get(), target);
    last = fd.error().message();
    std::this_thread::sleep_for(200ms);
  }
  return "no daemon on the pipe: " + last;
}

TEST(ServiceWindows, InstallStartStatusApiStopRemove) {
  (void)run({"stop"});
  (void)run({"remove"});

  EXPECT_NE(run({"install"}).find("Service installed successfully"), std::string::npos);
  std::string started = run({"start", "--enable-api", "--log-level", "debug"});
  ASSERT_NE(started.find("Service started successfully"), std::string::npos) << started;
  EXPECT_NE(run({"status"}).find("Service status: Running"), std::string::npos);

  std::string health = getFromDaemon("/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;
  std::string status = getFromDaemon("/status");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;

  std::string saved = (fs::path(platform::NorvanDataDir()) / "service_args.json").string();
  auto args = platform::ReadFile(saved);
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_NE(args->find("--enable-api"), std::string::npos) << *args;

  // The running daemon holds the machine's instance mutex.
  auto second = acquireInstanceLock("norvan");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "instance mutex already held by another process");

  EXPECT_NE(run({"stop"}).find("Service stopped successfully"), std::string::npos);
  EXPECT_NE(run({"status"}).find("Service status: Stopped"), std::string::npos);
  EXPECT_NE(run({"remove"}).find("Service removed successfully"), std::string::npos);
  EXPECT_NE(run({"status"}).find("Service status: Not Installed"), std::string::npos);
}

}  // namespace
}  // namespace norvan::daemon
