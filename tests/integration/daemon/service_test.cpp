// The real norvan-client binary driven through its console commands, with the built-in
// supervisor as service manager and the data root in a temporary directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// Runs the client as separate processes and checks the exit codes, console text, files and service
// log they leave behind. Child starts a process and collects its output; run wraps it for commands
// that finish by themselves, while the tests use Child directly for commands that need a signal.
// The DaemonService fixture sets environment variables before a child is started, and each child
// gets a copy of that environment, so the processes of one test share a data root and a socket
// path. The background service outlives the command that started it, so TearDown kills it by its
// recorded process ids.
extern char** environ;

namespace norvan {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kBinary = NORVAN_CLIENT_BINARY;

// A child process of the binary with its output (stdout and stderr) on a pipe.
class Child {
 public:
  // Starts the process at once. Both pipe ends are close-on-exec and only the copies made by dup2
  // survive in the child as 1 and 2, so the end of output is reached when the last process holding
  // those copies closes them.
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_.reset(fds[0]);
    UniqueFd writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    // Both string vectors are filled completely before pointers into them are collected, because
    // growing them later could move the strings and leave the pointers dangling.
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // A pid of -1 must not reach kill, which would take it as every process the caller may signal.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads output until `text` shows up or the time runs out.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole of the collected output is searched, so text that arrived earlier counts and text
    // split over two reads is still found.
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(100)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
      }
    }
    return true;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Reads everything until the child closes its output, then its exit status.
  int Wait() {
    // Draining comes before waitpid: a child with more output than the pipe holds would block on
    // its write and never exit.
    while (readSome(15000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may belong to another process, so the destructor must leave it alone.
    exited_ = true;
    // -1 stands for death by a signal and cannot be mistaken for an exit status, as those run from
    // 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Output() const { return output_; }

 private:
  bool readSome(int timeoutMs) {
    // Hang-up is reported by poll even though only POLLIN is requested; read then returns 0 and
    // the caller learns that the output has ended.
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;  // nothing yet, still open
    char buf[4096];
    ssize_t n = ::read(out_.get(), buf, sizeof(buf));
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  UniqueFd out_;
  std::string output_;
};

struct Result {
  int code;
  std::string out;
};

Result run(const std::vector<std::string>& args) {
  Child c(args);
  int code = c.Wait();
  return {code, c.Output()};
}

class DaemonService : public ::testing::Test {
 protected:
  // Declared first because the members below build their values from it, and destroyed last for
  // the same reason.
  TempDir dir;
  ScopedEnv programData{"PROGRAMDATA", dir.path().string()};
  ScopedEnv backend{"NORVAN_SERVICE_MANAGER", "supervisor"};
  // The default API socket is one per machine: tests running side by side would take it
  // from each other, and a daemon that cannot listen ends its run.
  std::string socketPath = dir / "api.sock";
  ScopedEnv socketEnv{"SOCKET_PATH", socketPath};
  std::string log() const { return ReadFile(dir / "Norvan/logs/client.log"); }

  bool waitForLog(const std::string& text) {
    // 150 tries 100 ms apart give the service about 15 seconds.
    for (int i = 0; i < 150; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool waitForStatus(const std::string& state) {
    for (int i = 0; i < 100; ++i) {
      if (run({"status"}).out == "Service status: " + state + "\n") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // A daemon started the way the service manager starts one, next to the running service.
  std::string secondDaemon() {
    Child second({}, {"NORVAN_SERVICE=DovoduZareviDuruvor"});
    // Exit code 0 is required although this daemon gives way to the one holding the lock.
    EXPECT_EQ(second.Wait(), 0);
    return second.Output();
  }

  void TearDown() override {
    // Whatever happened, no service process outlives the test: the supervisor first, so
    // that it restarts nothing.
    for (const char* record : {"Norvan/service/DovoduZareviDuruvor.supervisor", "Norvan/service/DovoduZareviDuruvor.pid"}) {
      auto pid = ReadFile(dir / record);
      // The empty check keeps stoi from throwing when a record has no text.
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }
};

TEST_F(DaemonService, InstallStartStatusConfigStopRemove) {
  EXPECT_EQ(run({"status"}).out, "Service status: Not Installed\n");

  auto r = run({"install"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Service installed successfully\n");
  r = run({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Failed to install service: service DovoduZareviDuruvor already exists\n");

  r = run({"start", "--enable-api", "--secret", "hunter2-very-secret"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Starting service with args: [--enable-api --secret ***REDACTED***]\nSaved service args to: " +
                       (dir / "Norvan/service_args.json") + "\nService started successfully\n");
  EXPECT_TRUE(waitForStatus("Running"));

  r = run({"config"});
  EXPECT_EQ(r.out, "Service configuration file: " + (dir / "Norvan/service_args.json") +
                       "\nSaved service arguments: [--enable-api --secret ***REDACTED***]\n");

  ASSERT_TRUE(waitForLog("Norvan Client version 1.5.0")) << log();
  // secondDaemon returns after the process has ended, so its message can be looked up in the log
  // without polling.
  secondDaemon();
  EXPECT_NE(log().find("Another norvan-client daemon is already active and holding lock (" + socketPath +
                       ".lock): instance mutex already held by another process. Exiting."),
            std::string::npos)
      << log();

  // Ctrl+C in logs leaves the service running.
  Child logs({"logs"});
  // The pause lets the command install its signal handler; an earlier SIGINT would kill it by
  // default and Wait would return -1.
  std::this_thread::sleep_for(1s);
  logs.Signal(SIGINT);
  EXPECT_EQ(logs.Wait(), 0);
  EXPECT_TRUE(logs.Output().ends_with("\nStopping log watch...\nLog watch stopped.\n")) << logs.Output();
  EXPECT_EQ(run({"status"}).out, "Service status: Running\n");

  r = run({"stop"});
  EXPECT_EQ(r.out, "Service stopped successfully\n");
  EXPECT_EQ(run({"status"}).out, "Service status: Stopped\n");
  // The log is read without polling, so stop has to return only after the daemon has finished its
  // cleanup.
  EXPECT_NE(log().find("Shutdown signal received: interrupt (interrupt), cleaning up..."), std::string::npos);
  EXPECT_NE(log().find("Shutdown complete"), std::string::npos);
  EXPECT_EQ(log().find("hunter2-very-secret"), std::string::npos);

  r = run({"remove"});
  EXPECT_EQ(r.out, "Service removed successfully\n");
  EXPECT_EQ(run({"status"}).out, "Service status: Not Installed\n");
}

TEST_F(DaemonService, BareStartInstallsRunsAndTailsUntilCtrlC) {
  Child console({"--enable-api", "--log-level", "DEBUG"});
  ASSERT_TRUE(console.WaitFor("Saved service args to: ")) << console.Output();
  EXPECT_TRUE(console.Output().starts_with("Service installed successfully, now running\n"
                                           "Starting service with args: [--enable-api --log-level DEBUG]\n"))
      << console.Output();
  EXPECT_EQ(ReadFile(dir / "Norvan/service_args.json"), R"(["--enable-api","--log-level","DEBUG"])");
  ASSERT_TRUE(waitForLog("Norvan Client version 1.5.0"));

  // Once the tail is in place, what the service log gains shows on the console.
  std::this_thread::sleep_for(1500ms);
  secondDaemon();
  EXPECT_TRUE(console.WaitFor("Another norvan-client daemon is already active")) << console.Output();

  // Here Ctrl+C ends the service too, unlike in the logs command.
  console.Signal(SIGINT);
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_TRUE(console.Output().ends_with("\nStopping log watch...\nLog watch stopped.\n")) << console.Output();
  EXPECT_EQ(run({"status"}).out, "Service status: Stopped\n");

  auto r = run({"uninstall"});
  EXPECT_EQ(r.out, "Service removed successfully\n");
  EXPECT_EQ(run({"status"}).out, "Service status: Not Installed\n");
}

TEST_F(DaemonService, HelpAndUnknownFlags) {
  auto r = run({"help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("Norvan WireGuard VPN Client\n\nWindows Service Management:\n")) << r.out;
  r = run({"stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Failed to stop service: service DovoduZareviDuruvor is not installed\n");
}

}  // namespace
}  // namespace norvan
