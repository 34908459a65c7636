// Starting the daemon when the desktop cannot reach it: finding its program, choosing its log
// file, the platform's start procedure and the message a failed start leaves for the user.
//
// The procedures only run helper programs and sleep through System, so tests script every
// answer. Windows: the service through PowerShell and sc.exe, else a hidden process through
// PowerShell's Start-Process or cmd's start. Linux: the service through the daemon's own
// console commands (which use systemd when it runs, else the built-in supervisor), through
// pkexec when the desktop is not root, else the daemon as a detached process.
//
// Threads: any; no state of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/system.h"

namespace norvan::desktop {

inline constexpr std::string_view kServiceName = "DovoduZareviDuruvor";
inline constexpr std::string_view kDaemonLogFile = "norvan-client.log";
inline constexpr Duration kServiceStopWait = std::chrono::seconds(10);
inline constexpr Duration kServiceStopPoll = std::chrono::milliseconds(500);
inline constexpr Duration kAfterKillPause = std::chrono::milliseconds(200);

// The absolute path of the daemon's program (kPlatformTexts.daemonExecutable): beside this
// program's executable `executable` (when known) and in the usual places of an installation
// or a build, then relative to the working directory, then /usr/local/bin and /usr/bin. Empty
// text when none exists.
std::string FindDaemonBinary(const std::optional<std::string>& executable);

struct LogPath {
  std::string path;
  std::optional<std::string> problem;  // only informative: `path` is usable either way
};
// The log file for a daemon the desktop starts: `logDir`/norvan-client.log, its directory
// created; without `logDir`, or when it cannot be created, norvan-client.log beside the
// daemon's program (problem "创建日志目录 %s 失败: %w" for the latter).
LogPath EnsureDaemonLogPath(const std::string& daemonExecutable, const std::string& logDir);

// The procedures; each appends the problems it meets to `diagnostics`.
void StartDaemonWindows(System& sys, const std::string& executable, const std::string& logPath,
                        std::vector<std::string>& diagnostics);
void StartDaemonLinux(System& sys, const std::string& executable, const std::string& logPath,
                      const std::vector<std::string>& endpoints, std::vector<std::string>& diagnostics);
// This platform's procedure.
void StartDaemon(System& sys, const std::string& executable, const std::string& logPath,
                 const std::vector<std::string>& endpoints, std::vector<std::string>& diagnostics);

// The message after a start that did not answer in time: the problems and the last line of
// the daemon's log, "服务启动异常 (%s)", or "服务已拉起但初始化响应超时，请检查服务日志" when
// there is nothing to say.
std::string BuildStartDiagnostics(std::vector<std::string> diagnostics, const std::string& logPath);

}  // namespace norvan::desktop
