// The object bound to the page: every method the page may call, the events it receives, the
// start-up of the window (deep links, tray, the first daemon check and the status poll), and
// what a second launch hands over.
//
// Threads: page calls each run on a task of their own (RunTask), next to the status poll, the
// delayed daemon check and tray actions. mu_ guards the small shared state below and is never
// held across a daemon request or a shell call; the link has its own lock for the active
// endpoint, the tray its own for its state. Close cancels the background work and waits for
// every task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "base/timer.h"
#include "desktop/core/daemon_link.h"
#include "desktop/core/system.h"
#include "desktop/core/tray.h"

namespace norvan::desktop {

// The window side of the program, implemented by the toolkit's shell. Every method may be
// called from any thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event to the page, with a payload or none.
  virtual void Emit(std::string_view event, const std::optional<Json>& payload) = 0;
  // Un-minimises, shows and raises the main window.
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  // Ends the application.
  virtual void Quit() = 0;
};

namespace events {
inline constexpr std::string_view kDaemonStatusUpdated = "event:daemon-status-updated";
inline constexpr std::string_view kAuthExpired = "event:auth-expired";
inline constexpr std::string_view kAuthCallback = "event:auth-callback";
inline constexpr std::string_view kSwitchPreferencesTab = "event:switch-preferences-tab";
inline constexpr std::string_view kTriggerQuickConnect = "event:trigger-quick-connect";
}  // namespace events

inline constexpr Duration kStatusPollInterval = std::chrono::seconds(1);
inline constexpr Duration kFirstDaemonCheck = std::chrono::milliseconds(300);
inline constexpr Duration kDaemonReadyWait = std::chrono::seconds(8);
inline constexpr Duration kAuthExpiredInterval = std::chrono::seconds(15);
inline constexpr int kOfflineAfterFailures = 3;
// Page calls and tray actions in flight at once; more are refused rather than queued without
// bound behind a daemon that does not answer.
inline constexpr std::size_t kMaxTasks = 64;

// A sign-in that the daemon's status says has ended.
struct AuthEvent {
  std::string reason;
  std::string code;
  bool terminal = false;
  bool operator==(const AuthEvent&) const = default;
};
// What a status document says about the sign-in (nullopt: nothing to report).
std::optional<AuthEvent> DetectAuthEvent(const Json& status);
// The tray's status word for a status document.
std::string TrayStatusFor(const Json& status);
// A command-line argument or link as a deep link: trimmed of blanks and then of quotes at
// both ends; nullopt unless it begins with norvan:// (in any case).
std::optional<std::string> NormalizeDeepLink(std::string_view arg);

struct AppOptions {
  std::vector<std::string> endpoints = DefaultDaemonEndpoints();
  System* system = &RealSystem();
  const Clock* clock = &SystemClock();
  Scheduler* scheduler = &SystemScheduler();
  TrayView* trayView = nullptr;
  // Where the daemon's program is; the default searches as FindDaemonBinary does.
  std::function<std::string()> findDaemonBinary;
  Duration pollInterval = kStatusPollInterval;
  Duration firstDaemonCheck = kFirstDaemonCheck;
  // Off in tests that drive PollOnce themselves.
  bool backgroundTasks = true;
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window has started: remembers the shell, registers the URL scheme, handles deep links
  // among `args` (the arguments after the program name), creates the tray and starts the
  // delayed daemon check and the status poll.
  void Startup(Shell& shell, const std::vector<std::string>& args);
  // A second launch of the program: shows the window and handles its deep links.
  void SecondInstance(const std::vector<std::string>& args);
  // Stops the background work; waits for running tasks (page calls, tray actions, the poll,
  // a daemon start) up to `grace` and reports whether they all ended. A task that outlives
  // the grace still uses the App: the caller must then not destroy it.
  bool Close(Duration grace = std::chrono::seconds(5));

  // Runs `fn` on a task of its own; false when refused (closing, or too many in flight).
  bool RunTask(std::function<void()> fn);

  // Bound methods.
  Result<Json> GetStatus();
  Json EnsureDaemon();
  Result<Json> StartTunnel(const std::optional<Json>& options);
  Result<Json> StopTunnel();
  Result<Json> UpdateMetadata(const std::optional<Json>& fingerprint, const std::optional<Json>& postures);
  Result<Json> UpdateUserToken(const std::string& token);
  Result<Json> GetDiagnostics();
  Result<Json> GetRoutingRules();
  Json GetLogs();
  Result<bool> ClearLogs();
  bool ExportLogs() { return true; }
  bool GetAutoLaunch() { return false; }
  bool SetAutoLaunch(bool) { return true; }
  bool OpenExternal(const std::string& url);
  Json GetDeviceInfo();
  Result<Json> HttpRequest(const Json& request);
  void HandleAuthDeepLink(const std::string& url);
  std::string GetPendingAuthCallback();
  void SetWindowVisible(bool visible);
  void ShowMainWindow();
  void HideTrayWindow();
  void ToggleWindow();
  bool FocusWindow();
  void OpenPreferences(const std::string& tab);
  void QuitApp();

  // One round of the status poll (the background task runs it every second).
  void PollOnce();
  bool WaitDaemonReady(Duration timeout);

  DaemonLink& Link() { return link_; }
  std::shared_ptr<TrayManager> Tray() const;
  bool IsWindowVisible() const;
  bool HasWindow() const { return shell_.load() != nullptr; }

 private:
  class TrayHooks;
  void emit(std::string_view event, const std::optional<Json>& payload);
  void handleArguments(const std::vector<std::string>& args);
  void pollLoop();
  // Waits `d` unless the app is closing; false when it is.
  bool pause(Duration d);
  Result<Json> requestObject(std::string_view method, std::string_view path, const std::optional<Json>& body);
  Result<Json> requestValue(std::string_view method, std::string_view path);

  AppOptions options_;
  System& sys_;
  const Clock& clock_;
  DaemonLink link_;
  CancelableContext life_;
  std::atomic<Shell*> shell_{nullptr};
  std::unique_ptr<TrayHooks> trayHooks_;

  mutable std::mutex mu_;
  bool isStarting_ = false;
  std::string pendingAuthUrl_;
  bool isWindowVisible_ = true;
  std::optional<MonoTime> lastAuthExpiredEmit_;
  std::shared_ptr<TrayManager> tray_;

  // Only the poll task (or a test driving PollOnce) touches this.
  int consecutiveFailures_ = 0;

  TaskGroup tasks_;  // page calls, tray actions, the poll loop
};

}  // namespace norvan::desktop
