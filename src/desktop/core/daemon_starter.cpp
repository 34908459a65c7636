/*
 * Finds the daemon's program, picks its log file and launches it, collecting problems as text
 * instead of stopping at the first. Both start procedures follow the same path: query the service,
 * stop it if it is not stopped, wait, and start it again. If there is no usable service or its
 * start fails, they end leftover daemon processes, pause briefly and launch the program directly.
 * They return nothing, so a caller learns of trouble only from the diagnostics, which
 * BuildStartDiagnostics joins with the last log line into one message.
 */
#include "desktop/core/daemon_starter.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "platform/paths.h"

namespace norvan::desktop {

namespace fs = std::filesystem;

namespace {

// The error_code overloads keep file system errors from throwing; a path that cannot be examined
// counts as absent. Anything that exists and is not a directory passes, and execute permission is
// not checked.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// std::tolower is undefined for negative values, hence the casts to unsigned char.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// True only if the program could be run and also exited with 0.
bool succeeded(const Result<platform::ProcessResult>& r) { return r && r->exitCode == 0; }

std::string trimmedOutput(const Result<platform::ProcessResult>& r) {
  return r ? std::string(TrimSpace(r->output)) : std::string();
}

// How a failed helper program reads in a message: its own error, or "exit status N".
std::string failureText(const Result<platform::ProcessResult>& r) {
  if (!r) return r.error().message();
  return fmt::format("exit status {}", r->exitCode);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so doubling a quote does not match its own output:
  // in "it's" the quote at 2 becomes two and the search goes on from 4. `from` must not be empty,
  // since an empty text matches at every position.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string FindDaemonBinary(const std::optional<std::string>& executable) {
  const fs::path name(std::string(kPlatformTexts.daemonExecutable));
  std::vector<fs::path> candidates;
  if (executable && !executable->empty()) {
    // For an executable /opt/x/bin/app, e is /opt/x/bin and p is /opt/x; the p entries cover
    // layouts where the program sits in a sibling directory.
    fs::path e = fs::path(*executable).parent_path();
    fs::path p = e.parent_path();
    candidates = {e / name,           e / "bin" / name,       e / "resources" / "bin" / name, e / "resources" / name,
                  p / "Resources" / "bin" / name, p / "Resources" / name, p / "MacOS" / name};
  }
  for (const fs::path& relative :
       {fs::path(".") / name, fs::path(".") / "bin" / name, fs::path("build") / "bin" / name,
        fs::path("build") / "bin" / "windows" / name, fs::path("build") / "daemon" / "windows" / name,
        fs::path("..") / "norvan-client" / name, fs::path("..") / "norvan-desktop" / "resources" / "bin" / "windows" / name,
        fs::path("..") / "norvan-desktop" / "resources" / "bin" / name, fs::path("/usr/local/bin") / name,
        fs::path("/usr/bin") / name}) {
    candidates.push_back(relative);
  }
  // Order decides: the first existing candidate wins, so a daemon beside the desktop takes
  // precedence over one in the working directory or /usr/bin.
  for (const auto& c : candidates) {
    if (!isFile(c)) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(c, ec);
    // Normalizing is textual, turning /home/u/./bin/d into /home/u/bin/d without resolving
    // symbolic links. If no absolute path can be formed, the candidate is returned as it is.
    return (ec ? c : abs.lexically_normal()).string();
  }
  return {};
}

LogPath EnsureDaemonLogPath(const std::string& daemonExecutable, const std::string& logDir) {
  // With no daemon path the fallback is the bare file name, which is relative to the working
  // directory.
  std::string fallback = daemonExecutable.empty()
                             ? std::string(kDaemonLogFile)
                             : (fs::path(daemonExecutable).parent_path() / std::string(kDaemonLogFile)).string();
  if (logDir.empty()) return {fallback, std::nullopt};
  if (auto st = platform::MakeDirs(logDir); !st) {
    return {fallback, fmt::format("创建日志目录 {} 失败: {}", logDir, st.error().message())};
  }
  return {(fs::path(logDir) / std::string(kDaemonLogFile)).string(), std::nullopt};
}

// Returns early once sc.exe reports the service started or already running; every other outcome
// falls through to killing the daemon by image name and starting it as a hidden process.
void StartDaemonWindows(System& sys, const std::string& executable, const std::string& logPath,
                        std::vector<std::string>& diagnostics) {
  // If neither shell is found, "powershell" is still used, so the failure surfaces through the
  // result of Run.
  std::string shell = !sys.LookPath("powershell").empty() ? "powershell"
                      : !sys.LookPath("pwsh").empty()     ? "pwsh"
                                                          : "powershell";
  auto ps = [&](const std::string& command) {
    return sys.Run({shell, "-NoProfile", "-NonInteractive", "-Command", command});
  };
  const std::string service(kServiceName);

  // SilentlyContinue makes a missing service print nothing, so an empty state means there is no
  // service to manage and the service branch is skipped.
  auto query = ps(fmt::format("(Get-Service -Name {} -ErrorAction SilentlyContinue).Status", service));
  std::string state = trimmedOutput(query);
  if (!succeeded(query) && state.empty()) {
    diagnostics.push_back(fmt::format("PowerShell 服务状态查询异常: {}", failureText(query)));
  }

  if (!state.empty()) {
    // Any state except Stopped, including a pending one, leads to a stop request and the wait.
    if (!equalsIgnoreCase(state, "Stopped")) {
      auto stop = sys.Run({"sc.exe", "stop", service});
      // 1062: the service was not started.
      if (!succeeded(stop) && !contains(trimmedOutput(stop), "1062")) {
        diagnostics.push_back(fmt::format("sc stop: {}", trimmedOutput(stop)));
      }
      // The wait loop runs inside PowerShell, polling every 500 ms for up to 10 s; it prints
      // Stopped and exits 0, or prints Timeout and exits 1. The doubled braces are fmt escapes for
      // single ones.
      auto wait = ps(fmt::format(
          "$d=(Get-Date).AddSeconds(10); while((Get-Date) -lt $d){{ if((Get-Service -Name {} -ErrorAction "
          "SilentlyContinue).Status -eq 'Stopped'){{ 'Stopped'; exit 0 }}; Start-Sleep -Milliseconds 500 }}; "
          "'Timeout'; exit 1",
          service));
      if (!succeeded(wait) || !contains(trimmedOutput(wait), "Stopped")) {
        // A time-out is only noted; the start below is attempted anyway.
        diagnostics.push_back("等待服务停止超时(10s)，可能未完成网络与 DNS 优雅拆除");
      }
    }
    auto start = sys.Run({"sc.exe", "start", service});
    // 1056: an instance of the service is already running.
    if (succeeded(start) || contains(trimmedOutput(start), "1056")) return;
    diagnostics.push_back(fmt::format("sc start: {}", trimmedOutput(start)));
  }

  auto kill = sys.Run({"taskkill", "/F", "/IM", std::string(kPlatformTexts.daemonExecutable)});
  // Finding no process to kill is the normal case, so taskkill's "not found" text is ignored in
  // both English and Chinese.
  if (!succeeded(kill)) {
    std::string out = trimmedOutput(kill);
    if (!out.empty() && !contains(out, "not found") && !contains(out, "没有找到")) {
      diagnostics.push_back(fmt::format("taskkill: {}", out));
    }
  }
  sys.Sleep(kAfterKillPause);

  // PowerShell single-quoted strings take a quote as two; the log path reaches the daemon in
  // double quotes, so a blank in it cannot split the argument.
  auto started = ps(fmt::format(
      "Start-Process -FilePath '{}' -ArgumentList @('--enable-api', '--log-file', '\"{}\"') -WindowStyle Hidden "
      "-ErrorAction Stop",
      replaceAll(executable, "'", "''"), replaceAll(logPath, "'", "''")));
  // With -ErrorAction Stop a failed Start-Process ends the command with a non-zero exit code,
  // which this check relies on to choose the fallback.
  if (succeeded(started)) return;
  if (auto r = sys.StartDetached({"cmd.exe", "/c", "start", "", executable, "--enable-api", "--log-file", logPath});
      !r) {
    diagnostics.push_back(fmt::format("进程启动异常: {}", r.error().message()));
  }
}

namespace {

// What `norvan-client status` reports: the state text after "Service status: ", "Not
// Installed" included; nullopt when the command failed.
std::optional<std::string> serviceState(System& sys, const std::string& executable, std::string* problem) {
  auto r = sys.Run({executable, "status"});
  std::string out = trimmedOutput(r);
  constexpr std::string_view prefix = "Service status: ";
  if (succeeded(r)) {
    // Searching from the end takes the last report if the output holds several. "Service status:
    // Running" yields "Running".
    auto at = out.rfind(prefix);
    if (at != std::string::npos) return std::string(TrimSpace(std::string_view(out).substr(at + prefix.size())));
  }
  // Also reached when the command succeeded but printed no status line; the problem text is then
  // the output itself. Callers that do not need a reason pass null.
  if (problem) *problem = out.empty() ? failureText(r) : out;
  return std::nullopt;
}

}  // namespace

// Returns early when the service starts or is already running. Otherwise it ends the processes
// holding the endpoint locks and launches the daemon detached, which is also the path taken when
// the state is unknown or "Not Installed".
void StartDaemonLinux(System& sys, const std::string& executable, const std::string& logPath,
                      const std::vector<std::string>& endpoints, std::vector<std::string>& diagnostics) {
  // Managing the service and starting the daemon need root; pkexec asks the user for it.
  auto elevated = [&](std::vector<std::string> argv) {
    // pkexec goes in front of the whole command, so {exe, "stop"} becomes {"pkexec", exe, "stop"};
    // a privileged desktop runs it unchanged.
    if (!sys.IsPrivileged()) argv.insert(argv.begin(), "pkexec");
    return argv;
  };

  std::string problem;
  // The status query is run without elevation, so polling it later does not prompt the user each
  // time.
  auto state = serviceState(sys, executable, &problem);
  if (!state) diagnostics.push_back(fmt::format("服务状态查询异常: {}", problem));

  if (state && *state != "Not Installed") {
    if (!equalsIgnoreCase(*state, "Stopped")) {
      auto stop = sys.Run(elevated({executable, "stop"}));
      if (!succeeded(stop) && !contains(trimmedOutput(stop), "The service has not been started.")) {
        diagnostics.push_back(fmt::format("norvan-client stop: {}", trimmedOutput(stop).empty()
                                                                      ? failureText(stop)
                                                                      : trimmedOutput(stop)));
      }
      bool stopped = false;
      // Time comes from System, so a scripted clock can drive the loop. At a 500 ms poll within 10
      // s there are at most about 20 queries, fewer when the status command itself is slow.
      for (MonoTime deadline = sys.Now() + kServiceStopWait; sys.Now() < deadline; sys.Sleep(kServiceStopPoll)) {
        // A failed query counts as not stopped yet and is simply retried, which is why no problem
        // text is requested.
        if (auto s = serviceState(sys, executable, nullptr); s && equalsIgnoreCase(*s, "Stopped")) {
          stopped = true;
          break;
        }
      }
      if (!stopped) diagnostics.push_back("等待服务停止超时(10s)，可能未完成网络与 DNS 优雅拆除");
    }
    auto start = sys.Run(elevated({executable, "start", "--enable-api"}));
    if (succeeded(start) || contains(trimmedOutput(start), "An instance of the service is already running.")) return;
    diagnostics.push_back(fmt::format("norvan-client start: {}",
                                      trimmedOutput(start).empty() ? failureText(start) : trimmedOutput(start)));
  }

  // A daemon that holds our endpoint's lock but did not answer would make the new one give up
  // at once: end it first (only that process, found by its lock, never others by name).
  if (auto holders = sys.EndpointLockHolders(endpoints); !holders.empty()) {
    // One kill command takes all the process ids, so an unprivileged desktop asks for elevation
    // once here.
    std::vector<std::string> argv{"kill", "-KILL"};
    for (int pid : holders) argv.push_back(std::to_string(pid));
    auto kill = sys.Run(elevated(argv));
    std::string out = trimmedOutput(kill);
    // "No such process" means the holder ended between the lookup and the kill, which is the
    // wanted result.
    if (!succeeded(kill) && !out.empty() && !contains(out, "No such process")) {
      diagnostics.push_back(fmt::format("kill: {}", out));
    }
  }
  sys.Sleep(kAfterKillPause);

  // Without a command the daemon's program installs the service when needed, starts it with
  // these arguments and follows its log; detached, it outlives the desktop.
  if (auto r = sys.StartDetached(elevated({executable, "--enable-api", "--log-file", logPath})); !r) {
    diagnostics.push_back(fmt::format("进程启动异常: {}", r.error().message()));
  }
}

// `diagnostics` is taken by value, so the log line added here does not reach the caller's list.
std::string BuildStartDiagnostics(std::vector<std::string> diagnostics, const std::string& logPath) {
  if (auto log = platform::ReadFile(logPath); log && !log->empty()) {
    std::string_view text = TrimSpace(*log);
    // Trimming first drops trailing line breaks, so "a\nb\n" becomes "a\nb" and the text after the
    // last break is "b" rather than an empty line.
    auto nl = text.rfind('\n');
    std::string_view last = TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!last.empty()) diagnostics.push_back(fmt::format("日志: {}", last));
  }
  if (diagnostics.empty()) return "服务已拉起但初始化响应超时，请检查服务日志";
  std::string joined;
  // Entries "x" and "y" are joined as "x; y".
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += diagnostics[i];
  }
  return fmt::format("服务启动异常 ({})", joined);
}

}  // namespace norvan::desktop
