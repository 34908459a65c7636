// The daemon-start procedures with every helper program scripted: which commands run, in
// which order, with which arguments, and what the user is told when they fail.
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/core/daemon_starter.h"
#include "desktop/fakes.h"

namespace norvan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedSystem;
using Argv = std::vector<std::string>;

// The space and the apostrophe in this path, and the apostrophe in the log path below, exercise
// quoting: PowerShell ends a single-quoted string at a lone apostrophe, so each one has to be
// doubled.
constexpr const char* kExe = "C:\\Program Files\\Norvan's\\norvan-client.exe";
constexpr const char* kLog = "C:\\Users\\o'neil\\AppData\\Local\\Norvan\\logs\\norvan-client.log";
// Scripts match arguments by exact text, so this must equal the query the starter sends, character
// for character. With SilentlyContinue a service that does not exist prints nothing instead of an
// error.
constexpr const char* kQuery = "(Get-Service -Name DovoduZareviDuruvor -ErrorAction SilentlyContinue).Status";

// True if some recorded command begins with `prefix`, so a test names only the arguments it cares
// about; {"taskkill"} alone matches that program with whatever follows. The size check comes first
// because std::equal reads as many elements from argv as the prefix has.
bool ranWith(const ScriptedSystem& sys, const Argv& prefix) {
  for (const auto& argv : sys.Ran()) {
    if (argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) return true;
  }
  return false;
}

// The complete argument list of one PowerShell call. Used as a script prefix it answers this
// command alone, whereas the same list without its last element answers every command given to
// PowerShell this way.
Argv psCommand(const std::string& command) { return {"powershell", "-NoProfile", "-NonInteractive", "-Command", command}; }

// The stop wait fails, yet the start must still be attempted; the time-out becomes the single
// diagnostic, and there is no fallback to a separate process.
TEST(StartDaemonWindowsTest, RunningServiceThatDoesNotStopIsStillStarted) {
  ScriptedSystem sys;
  sys.Script(psCommand(kQuery), 0, "Running\r\n");
  sys.Script({"sc.exe", "stop"}, 0, "");
  sys.Script({"powershell", "-NoProfile", "-NonInteractive", "-Command"}, 1, "Timeout");  // the stop wait
  // The newest matching script wins, and the general PowerShell script just above also matches the
  // query. Scripting the query again after it keeps the status at Running; otherwise the query
  // would get the Timeout answer.
  sys.Script(psCommand(kQuery), 0, "Running\r\n");
  sys.Script({"sc.exe", "start"}, 0, "");
  std::vector<std::string> diagnostics;
  StartDaemonWindows(sys, kExe, kLog, diagnostics);
  EXPECT_EQ(diagnostics, std::vector<std::string>{"等待服务停止超时(10s)，可能未完成网络与 DNS 优雅拆除"});
  EXPECT_TRUE(ranWith(sys, {"sc.exe", "stop", "DovoduZareviDuruvor"}));
  EXPECT_TRUE(ranWith(sys, {"sc.exe", "start", "DovoduZareviDuruvor"}));
  EXPECT_FALSE(ranWith(sys, {"taskkill"}));
  EXPECT_TRUE(sys.Detached().empty());
}

// `sc.exe start` exits with 1 here, but error 1056 in its output means the service is up, so
// neither a diagnostic nor the process fallback may follow. The status is in lower case to show
// that its case does not matter.
TEST(StartDaemonWindowsTest, StoppedServiceAlreadyRunningCountsAsStarted) {
  ScriptedSystem sys;
  sys.Script(psCommand(kQuery), 0, "stopped");
  sys.Script({"sc.exe", "start"}, 1, "[SC] StartService FAILED 1056:\r\n\r\nAn instance of the service is already running.");
  std::vector<std::string> diagnostics;
  StartDaemonWindows(sys, kExe, kLog, diagnostics);
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_FALSE(ranWith(sys, {"sc.exe", "stop"}));
  EXPECT_FALSE(ranWith(sys, {"taskkill"}));
}

TEST(StartDaemonWindowsTest, ServiceThatCannotStartFallsBackToAHiddenProcessWithQuotesDoubled) {
  ScriptedSystem sys;
  // The general script comes first so that the query scripted after it takes precedence; the
  // Start-Process command then falls through to this one and succeeds.
  sys.Script({"powershell"}, 0, "");  // Start-Process works
  sys.Script(psCommand(kQuery), 0, "Stopped");
  sys.Script({"sc.exe", "start"}, 5, "[SC] StartService: OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n");
  // A taskkill that finds no process has nothing to end, so this failure must not appear among the
  // diagnostics. The next test has a different taskkill failure, which is reported.
  sys.Script({"taskkill"}, 128, "ERROR: The process \"norvan-client.exe\" not found.");
  std::vector<std::string> diagnostics;
  StartDaemonWindows(sys, kExe, kLog, diagnostics);
  // The output is trimmed at its end only: the final line break goes, the blank line in the middle
  // stays.
  EXPECT_EQ(diagnostics, std::vector<std::string>{"sc start: [SC] StartService: OpenService FAILED 5:\r\n\r\nAccess is denied."});
  EXPECT_TRUE(ranWith(sys, {"taskkill", "/F", "/IM", std::string(kPlatformTexts.daemonExecutable)}));
  // Inside the single quotes, Norvan's becomes Norvan''s and o'neil becomes o''neil. The log path
  // also carries double quotes of its own, because Start-Process joins the argument list with
  // spaces and a path containing one would otherwise be split.
  EXPECT_TRUE(ranWith(sys, psCommand("Start-Process -FilePath 'C:\\Program Files\\Norvan''s\\norvan-client.exe' "
                                     "-ArgumentList @('--enable-api', '--log-file', "
                                     "'\"C:\\Users\\o''neil\\AppData\\Local\\Norvan\\logs\\norvan-client.log\"') "
                                     "-WindowStyle Hidden -ErrorAction Stop")));
  EXPECT_TRUE(sys.Detached().empty());
  // The whole fallback sleeps 200 ms on the scripted clock, so the test itself does not wait.
  EXPECT_EQ(sys.Slept(), 200ms);
}

TEST(StartDaemonWindowsTest, ProcessStartThroughCmdWhenPowerShellFails) {
  ScriptedSystem sys;
  // This replaces the default path table, leaving pwsh as the only shell to be found. The starter
  // then has to run it under that bare name, or the script below would not match.
  sys.onPath = {{"pwsh", "C:\\pwsh.exe"}};
  sys.Script({"pwsh"}, 1, "");
  sys.Script({"taskkill"}, 1, "ERROR: Access is denied.");
  sys.startDetached = [](const Argv&) -> Result<int> { return Fail("exec cmd.exe: file not found"); };
  std::vector<std::string> diagnostics;
  StartDaemonWindows(sys, kExe, kLog, diagnostics);
  // The messages keep the order of the steps. The query printed nothing, so its exit status stands
  // in for the output; the failed Start-Process adds no message of its own.
  EXPECT_EQ(diagnostics, (std::vector<std::string>{"PowerShell 服务状态查询异常: exit status 1",
                                                    "taskkill: ERROR: Access is denied.",
                                                    "进程启动异常: exec cmd.exe: file not found"}));
  ASSERT_EQ(sys.Detached().size(), 1u);
  // The empty argument is the window title: `start` takes a first quoted argument as the title, so
  // a quoted program path in that place would not be run. The attempt is recorded even though it
  // fails.
  EXPECT_EQ(sys.Detached()[0], (Argv{"cmd.exe", "/c", "start", "", kExe, "--enable-api", "--log-file", kLog}));
}

TEST(StartDaemonLinuxTest, NoServiceStartsTheDaemonDetachedEndingAStuckHolderFirst) {
  const std::string exe = "/opt/norvan's/norvan-client";
  ScriptedSystem sys;
  sys.Script({exe, "status"}, 0, "Service status: Not Installed\n");
  sys.Script({"kill"}, 0, "");
  // The fake reports this holder on each call, so it looks like a process that does not go away,
  // and the starter has to get as far as -KILL.
  sys.lockHolders = {31337};
  std::vector<std::string> diagnostics;
  StartDaemonLinux(sys, exe, "/home/u/.local/state/norvan/logs/norvan-client.log", {"/var/run/norvan.sock"},
                   diagnostics);
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_TRUE(ranWith(sys, {"kill", "-KILL", "31337"}));
  ASSERT_EQ(sys.Detached().size(), 1u);
  EXPECT_EQ(sys.Detached()[0],
            (Argv{exe, "--enable-api", "--log-file", "/home/u/.local/state/norvan/logs/norvan-client.log"}));

  // Without root every step that needs it goes through pkexec.
  ScriptedSystem user;
  user.privileged = false;
  user.Script({exe, "status"}, 0, "Service status: Not Installed\n");
  StartDaemonLinux(user, exe, "/l", {}, diagnostics);
  EXPECT_EQ(user.Detached()[0], (Argv{"pkexec", exe, "--enable-api", "--log-file", "/l"}));
}

TEST(StartDaemonLinuxTest, RunningServiceIsRestartedAndAStopThatHangsIsReported) {
  const std::string exe = "/usr/bin/norvan-client";
  for (bool stops : {true, false}) {
    ScriptedSystem sys;
    sys.Script({exe, "status"}, 0, "Service status: Running\n");
    // The answer is a function so that the stop can change what later status queries see: the new
    // script goes in front of the Running one. When the stop fails, the status stays Running until
    // the wait gives up.
    sys.Script({exe, "stop"}, [&](const Argv&) -> Result<platform::ProcessResult> {
      if (stops) sys.Script({exe, "status"}, 0, "Service status: Stopped\n");
      return platform::ProcessResult{stops ? 0 : 1, stops ? "Service stopped successfully\n"
                                                          : "Failed to stop service: timeout waiting for service to stop\n"};
    });
    sys.Script({exe, "start", "--enable-api"}, 0, "Service started successfully\n");
    std::vector<std::string> diagnostics;
    StartDaemonLinux(sys, exe, "/l", {}, diagnostics);
    if (stops) {
      EXPECT_TRUE(diagnostics.empty());
    } else {
      EXPECT_EQ(diagnostics, (std::vector<std::string>{
                                 "norvan-client stop: Failed to stop service: timeout waiting for service to stop",
                                 "等待服务停止超时(10s)，可能未完成网络与 DNS 优雅拆除"}));
      // Sleeping moves only the scripted clock, so the ten-second wait runs its full length
      // without delaying the test.
      EXPECT_GE(sys.Slept(), 10s);
    }
    EXPECT_TRUE(ranWith(sys, {exe, "start", "--enable-api"}));
    EXPECT_TRUE(sys.Detached().empty());
  }
}

// Two ways into the fallback: the status query itself fails, or the service is known but refuses
// to start. Each leaves one diagnostic and one detached process.
TEST(StartDaemonLinuxTest, ServiceThatWillNotStartFallsBackToTheProcess) {
  const std::string exe = "/usr/bin/norvan-client";
  ScriptedSystem sys;
  sys.Script({exe, "status"}, 1, "Failed to get service status: permission denied\n");
  std::vector<std::string> diagnostics;
  StartDaemonLinux(sys, exe, "/l", {}, diagnostics);
  EXPECT_EQ(diagnostics, std::vector<std::string>{"服务状态查询异常: Failed to get service status: permission denied"});
  EXPECT_EQ(sys.Detached().size(), 1u);

  ScriptedSystem refused;
  refused.Script({exe, "status"}, 0, "Service status: Stopped\n");
  refused.Script({exe, "start"}, 1, "Failed to start service: access denied\n");
  // The vector is reused, so it is emptied to let the exact comparison below cover the second run
  // alone.
  diagnostics.clear();
  StartDaemonLinux(refused, exe, "/l", {}, diagnostics);
  EXPECT_EQ(diagnostics, std::vector<std::string>{"norvan-client start: Failed to start service: access denied"});
  EXPECT_EQ(refused.Detached().size(), 1u);
}

TEST(StartDiagnosticsTest, MessagesAfterAStartThatDidNotAnswer) {
  norvan::testing::TempDir dir;
  std::string log = dir / "norvan-client.log";
  EXPECT_EQ(BuildStartDiagnostics({}, log), "服务已拉起但初始化响应超时，请检查服务日志");
  EXPECT_EQ(BuildStartDiagnostics({"sc start: denied"}, log), "服务启动异常 (sc start: denied)");
  // A log holding only blank lines counts like the missing log above: there is no last line to
  // quote.
  norvan::testing::WriteFile(log, "\n\n   \n");
  EXPECT_EQ(BuildStartDiagnostics({}, log), "服务已拉起但初始化响应超时，请检查服务日志");
  // The last line with text is quoted with its spaces and line ending removed, after the
  // diagnostics, all joined by "; ".
  norvan::testing::WriteFile(log, "line one\r\n  last words  \r\n\n");
  EXPECT_EQ(BuildStartDiagnostics({"a", "b"}, log), "服务启动异常 (a; b; 日志: last words)");
}

TEST(StartDiagnosticsTest, LogPathAndDaemonBinary) {
  namespace fs = std::filesystem;
  norvan::testing::TempDir dir;
  std::string exe = (dir.path() / "app" / std::string(kPlatformTexts.daemonExecutable)).string();

  auto good = EnsureDaemonLogPath(exe, (dir.path() / "state" / "logs").string());
  EXPECT_EQ(good.path, (dir.path() / "state" / "logs" / "norvan-client.log").string());
  EXPECT_FALSE(good.problem);
  EXPECT_TRUE(fs::is_directory(dir.path() / "state" / "logs"));

  // A regular file cannot contain a directory, so creating blocker/logs must fail. The log then
  // goes beside the daemon's program, and the problem names the directory that could not be made.
  norvan::testing::WriteFile(dir.path() / "blocker", "a file where a directory should be");
  auto blocked = EnsureDaemonLogPath(exe, (dir.path() / "blocker" / "logs").string());
  EXPECT_EQ(blocked.path, (dir.path() / "app" / "norvan-client.log").string());
  ASSERT_TRUE(blocked.problem);
  EXPECT_TRUE(blocked.problem->starts_with("创建日志目录 " + (dir.path() / "blocker" / "logs").string() + " 失败: "))
      << *blocked.problem;
  // With no program path to take a directory from, the bare file name remains.
  EXPECT_EQ(EnsureDaemonLogPath("", "").path, "norvan-client.log");

  // Beside the desktop's program, or in its bin directory.
  std::string desktop = (dir.path() / "app" / "norvan-desktop").string();
  fs::create_directories(dir.path() / "app" / "bin");
  std::string inBin = (dir.path() / "app" / "bin" / std::string(kPlatformTexts.daemonExecutable)).string();
  norvan::testing::WriteFile(inBin, "");
  EXPECT_EQ(FindDaemonBinary(desktop), fs::path(inBin).lexically_normal().string());
  norvan::testing::WriteFile(exe, "");
  // Both candidates exist now, and the one beside the desktop's program wins over bin.
  EXPECT_EQ(FindDaemonBinary(desktop), fs::path(exe).lexically_normal().string());
  // A directory of that name is not the program.
  fs::remove(exe);
  fs::remove(inBin);
  fs::create_directories(exe);
  // Only this path is ruled out; what the search returns instead is left open.
  EXPECT_NE(FindDaemonBinary(desktop), fs::path(exe).lexically_normal().string());
}

}  // namespace
}  // namespace norvan::desktop
