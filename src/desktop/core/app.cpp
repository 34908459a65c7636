/*
 * Links page, tray and daemon: page and tray actions become requests on link_, and replies and
 * polled states go back as JSON results or shell events. Startup stores the shell, handles the
 * launch arguments, builds the tray, then starts the delayed daemon check and the poll loop;
 * before it, events are dropped and window calls do nothing. Each poll round reads the daemon's
 * status, looks for an ended sign-in and tells tray and page. Tasks hold plain references to the
 * App, so it may go only after they have ended.
 */
#include "desktop/core/app.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "base/strings.h"
#include "desktop/core/daemon_starter.h"
#include "desktop/core/device.h"
#include "desktop/core/http_proxy.h"

namespace norvan::desktop {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMsgAlreadyRunning = "安全核心服务已在运行中";
constexpr std::string_view kMsgStarting = "安全核心服务正在拉起中，请稍候...";
constexpr std::string_view kMsgBinaryMissing = "未找到安全网络守护二进制程序，请检查安装完整性";
constexpr std::string_view kMsgReady = "安全核心服务已就绪";
constexpr std::string_view kMsgSessionEnded = "安全网关拒绝接入或会话已终止";

// Both lists are compared with a trimmed, upper-cased code, so an entry in lower case would never
// match.
constexpr std::array<std::string_view, 5> kTerminalCodes{"DEVICE_BLOCKED", "DEVICE_REMOVED", "INVALID_PUBLIC_KEY",
                                                          "INVALID_DEVICE_FINGERPRINT", "DEVICE_QUOTA_EXCEEDED"};
constexpr std::array<std::string_view, 5> kSignInCodes{"AUTH_EXPIRED", "UNAUTHORIZED", "TOKEN_EXPIRED", "INVALID_TOKEN",
                                                       "FORBIDDEN"};

// A member as a boolean: false when missing or of another type.
bool flag(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// A member as text: empty when missing or of another type.
std::string textOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

Json ensureResult(bool success, std::string_view message) {
  Json r = Json::object();
  r["success"] = success;
  r["message"] = message;
  return r;
}

// A reply body as the map results take it: an object, or an empty one for anything else.
Json decodeObject(std::string_view body) {
  auto doc = websocket::ParseJson(body);
  return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

// A reply body as any JSON value; null when it is not JSON.
Json decodeValue(std::string_view body) {
  auto doc = websocket::ParseJson(body);
  return doc ? std::move(*doc) : Json(nullptr);
}

bool isAllowedExternalScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = upper(url.substr(0, colon));
  return scheme == "HTTP" || scheme == "HTTPS" || scheme == "MAILTO";
}

}  // namespace

// The error object is read first, the terminated flag only when that settles nothing. A terminal
// flag makes the event terminal whatever the code. The code " device_blocked " matches as
// DEVICE_BLOCKED, yet the event carries it as the daemon wrote it.
std::optional<AuthEvent> DetectAuthEvent(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  std::string code, message;
  if (auto err = status.find("error"); err != status.end() && err->is_object()) {
    code = textOf(*err, "code");
    message = textOf(*err, "message");
    std::string normalized = upper(TrimSpace(code));
    if (among(kTerminalCodes, normalized) || flag(*err, "terminal")) return AuthEvent{message, code, true};
    if (among(kSignInCodes, normalized)) return AuthEvent{message, code, false};
  }
  // An error with an unlisted code can land here and keeps its own message and code; the default
  // text and AUTH_EXPIRED fill in only what is empty.
  if (flag(status, "terminated") && !flag(status, "connected") && !flag(status, "registered")) {
    return AuthEvent{message.empty() ? std::string(kMsgSessionEnded) : message, code.empty() ? "AUTH_EXPIRED" : code,
                     false};
  }
  return std::nullopt;
}

// The order decides: a live connection hides an error, so connected without registered reads
// Registering even beside one. Flags that are missing count as false, which makes an empty object
// Disconnected.
std::string TrayStatusFor(const Json& status) {
  bool connected = flag(status, "connected"), registered = flag(status, "registered");
  if (connected && registered) return "Connected";
  if (connected) return "Registering";
  auto err = status.is_object() ? status.find("error") : status.end();
  // A null error means none; any other value counts, even plain text, whereas DetectAuthEvent
  // wants an object.
  bool hasError = status.is_object() && err != status.end() && !err->is_null();
  if (hasError || flag(status, "terminated")) return "Error";
  return "Disconnected";
}

std::optional<std::string> NormalizeDeepLink(std::string_view arg) {
  std::string_view s = TrimSpace(arg);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  constexpr std::string_view kPrefix = "norvan://";
  if (s.size() < kPrefix.size()) return std::nullopt;
  std::string head(s.substr(0, kPrefix.size()));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head != kPrefix) return std::nullopt;
  return std::string(s);
}

// The tray's view of the application: what its actions may do.
class App::TrayHooks final : public TrayActions {
 public:
  explicit TrayHooks(App& app) : app_(app) {}
  bool HasWindow() const override { return app_.HasWindow(); }
  void RunTask(std::function<void()> fn) override { app_.RunTask(std::move(fn)); }
  void ToggleWindow() override { app_.ToggleWindow(); }
  void ShowMainWindow() override { app_.ShowMainWindow(); }
  void StopTunnel() override { (void)app_.StopTunnel(); }
  // Only tells the page, without a payload; no connection is started here.
  void TriggerQuickConnect() override { app_.emit(events::kTriggerQuickConnect, std::nullopt); }
  void Quit() override { app_.QuitApp(); }

 private:
  App& app_;
};

// Members are initialised in the order the class declares them, so options_ already holds the
// moved options when sys_, clock_ and link_ read it. System and clock are kept as references and
// must outlive the App.
App::App(AppOptions options)
    : options_(std::move(options)),
      sys_(*options_.system),
      clock_(*options_.clock),
      link_(options_.endpoints),
      life_(WithCancel(Context::Background())),
      trayHooks_(std::make_unique<TrayHooks>(*this)),
      tasks_(kMaxTasks) {
  if (!options_.findDaemonBinary) {
    options_.findDaemonBinary = [this] {
      auto exe = sys_.ExecutablePath();
      return FindDaemonBinary(exe ? std::optional<std::string>(*exe) : std::nullopt);
    };
  }
}

App::~App() {
  Close(Duration::max());
}

bool App::Close(Duration grace) {
  // New tasks are refused before the cancel, so none can slip in behind the wait. The cancel ends
  // pauses and the poll loop's wait early, but a daemon request under way is not cut short here
  // and can use up the grace.
  tasks_.Close();
  life_.cancel();
  if (grace == Duration::max()) {
    tasks_.Wait();
    return true;
  }
  return tasks_.WaitFor(grace);
}

bool App::RunTask(std::function<void()> fn) {
  return tasks_
      .Go([fn = std::move(fn)] {
        // Nothing a task does may end the program: an exception here is a fault to survive.
        // What the task holds (the tray, say) goes before the group counts it out, so Close
        // also waits for its destructors and none runs after the App and its scheduler are gone.
        try {
          fn();
        } catch (...) {
        }
      })
      .has_value();
}

bool App::pause(Duration d) { return !life_.ctx->WaitFor(d); }

void App::emit(std::string_view event, const std::optional<Json>& payload) {
  // The pointer is loaded once, so the test and the call see the same shell. An event sent before
  // Startup is lost, not queued.
  if (Shell* shell = shell_.load()) shell->Emit(event, payload);
}

void App::Startup(Shell& shell, const std::vector<std::string>& args) {
  // Stored first, because a deep link among the arguments shows the window and emits an event, and
  // both need the shell.
  shell_.store(&shell);
  {
    std::lock_guard lock(mu_);
    isWindowVisible_ = true;
  }
  if (auto exe = sys_.ExecutablePath()) (void)sys_.RegisterURLScheme(*exe);
  handleArguments(args);

  auto tray = TrayManager::Create(*trayHooks_, options_.trayView, *options_.scheduler);
  {
    std::lock_guard lock(mu_);
    tray_ = tray;
  }
  tray->Init();

  if (!options_.backgroundTasks) return;
  // Counted like page calls, so that Close's grace covers a daemon start in progress too.
  RunTask([this] {
    // pause is false when the App closes during the delay; no daemon is started then.
    if (pause(options_.firstDaemonCheck)) (void)EnsureDaemon();
  });
  RunTask([this] { pollLoop(); });
}

void App::SecondInstance(const std::vector<std::string>& args) {
  ShowMainWindow();
  handleArguments(args);
}

void App::handleArguments(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (NormalizeDeepLink(arg)) HandleAuthDeepLink(arg);
  }
}

std::shared_ptr<TrayManager> App::Tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

bool App::IsWindowVisible() const {
  std::lock_guard lock(mu_);
  return isWindowVisible_;
}

// ---- daemon link -------------------------------------------------------------------------

Result<Json> App::GetStatus() { return link_.GetStatusWithTimeout(Duration::zero()); }

// Each probe may take half the time left, held between 100 and 500 ms: with 8 s left it gets 500
// ms, with 600 ms left 300 ms, with 150 ms left 100 ms. Below 100 ms it gives up, as even the
// shortest probe would overrun. Any status reply counts as ready, whatever it says.
bool App::WaitDaemonReady(Duration timeout) {
  MonoTime deadline = sys_.Now() + timeout;
  while (sys_.Now() < deadline && !life_.ctx->Done()) {
    Duration remaining = deadline - sys_.Now();
    if (remaining < 100ms) break;
    Duration probe = std::max<Duration>(std::min<Duration>(remaining / 2, 500ms), 100ms);
    if (link_.GetStatusWithTimeout(probe)) return true;
    sys_.Sleep(250ms);
  }
  return false;
}

// Success means that the daemon answers a status request. When two callers both find it absent,
// the first to set isStarting_ starts it and the other returns at once with a failure, without
// waiting.
Json App::EnsureDaemon() {
  if (link_.GetStatusWithTimeout(Duration::zero())) return ensureResult(true, kMsgAlreadyRunning);
  {
    std::lock_guard lock(mu_);
    if (isStarting_) return ensureResult(false, kMsgStarting);
    isStarting_ = true;
  }
  // Clears the flag on every way out, exceptions included; left set, it would block all later
  // starts. The destructor locks mu_, so mu_ must not be held when the function returns.
  struct ClearStarting {
    App& app;
    ~ClearStarting() {
      std::lock_guard lock(app.mu_);
      app.isStarting_ = false;
    }
  } clear{*this};

  std::string binary = options_.findDaemonBinary();
  if (binary.empty()) return ensureResult(false, kMsgBinaryMissing);
  LogPath log = EnsureDaemonLogPath(binary, sys_.DaemonLogDir());
  std::vector<std::string> diagnostics;
  // A problem with the log does not stop the start; it is shown only if the daemon fails to become
  // ready.
  if (log.problem) diagnostics.push_back(*log.problem);
  StartDaemon(sys_, binary, log.path, link_.Candidates(), diagnostics);
  if (WaitDaemonReady(kDaemonReadyWait)) return ensureResult(true, kMsgReady);
  return ensureResult(false, BuildStartDiagnostics(std::move(diagnostics), log.path));
}

// Only a failed request is an error. A reply that is not a JSON object still succeeds, as an empty
// one.
Result<Json> App::requestObject(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  auto r = link_.Request(method, path, body);
  if (!r) return Fail(r.error());
  return decodeObject(*r);
}

Result<Json> App::requestValue(std::string_view method, std::string_view path) {
  auto r = link_.Request(method, path, std::nullopt);
  if (!r) return Fail(r.error());
  return decodeValue(*r);
}

// Results of the steps before the connect are not returned: if the daemon is still down, the
// connect request fails and its error reaches the caller.
Result<Json> App::StartTunnel(const std::optional<Json>& options) {
  Json opts = options && options->is_object() ? *options : Json::object();
  (void)EnsureDaemon();

  Json fingerprint = DeviceFingerprintMap(sys_);
  Json postures = ConstantPostures();
  Json metadata = Json::object();
  metadata["fingerprint"] = fingerprint;
  metadata["postures"] = postures;
  (void)link_.Request("PUT", "/metadata", metadata);
  // Replaces whatever fingerprint and postures the page passed in. The metadata above took copies,
  // so moving is fine here.
  opts["fingerprint"] = std::move(fingerprint);
  opts["postures"] = std::move(postures);

  // A sign-in token stands in for a missing client secret.
  if (TrimSpace(textOf(opts, "secret")).empty()) {
    // A secret of blanks only counts as missing; any other is kept and the token does not replace
    // it.
    std::string token(TrimSpace(textOf(opts, "userToken")));
    if (!token.empty()) opts["secret"] = token;
  }

  // A live connection is dropped before connecting with the new options. When the App is closing,
  // the pause ends early and the connect is still sent.
  if (auto status = link_.GetStatusWithTimeout(Duration::zero()); status && flag(*status, "connected")) {
    (void)link_.Request("POST", "/disconnect", std::nullopt);
    pause(200ms);
  }
  auto reply = link_.Request("POST", "/connect", opts);
  // The status request may have failed or the state may have changed since, so a connection can
  // still be in the way. It is recognised by these words in the error text. There is one retry; a
  // second such error is returned.
  if (!reply && reply.error().message().find("Already connected") != std::string::npos) {
    (void)link_.Request("POST", "/disconnect", std::nullopt);
    pause(300ms);
    reply = link_.Request("POST", "/connect", opts);
  }
  if (!reply) return Fail(reply.error());
  return decodeObject(*reply);
}

Result<Json> App::StopTunnel() { return requestObject("POST", "/disconnect", std::nullopt); }

Result<Json> App::UpdateMetadata(const std::optional<Json>& fingerprint, const std::optional<Json>& postures) {
  Json body = Json::object();
  // Absent and null both mean this device's own values; an empty object is sent as given.
  body["fingerprint"] = fingerprint && !fingerprint->is_null() ? *fingerprint : DeviceFingerprintMap(sys_);
  body["postures"] = postures && !postures->is_null() ? *postures : ConstantPostures();
  return requestObject("PUT", "/metadata", body);
}

Result<Json> App::UpdateUserToken(const std::string& token) {
  Json body = Json::object();
  body["userToken"] = token;
  return requestObject("POST", "/user-token", body);
}

Result<Json> App::GetDiagnostics() { return requestValue("GET", "/diagnose"); }
Result<Json> App::GetRoutingRules() { return requestValue("GET", "/routing/rules"); }

Json App::GetLogs() {
  auto r = requestValue("GET", "/logs");
  return r ? std::move(*r) : Json::array();
}

Result<bool> App::ClearLogs() {
  auto r = link_.Request("DELETE", "/logs", std::nullopt);
  if (!r) return Fail(r.error());
  return true;
}

// ---- device, web and links ---------------------------------------------------------------

bool App::OpenExternal(const std::string& url) {
  // Only web and mail links leave the program: a page that was tricked into asking for
  // file:, smb: or a program's own scheme gets its "true" but nothing is opened.
  if (isAllowedExternalScheme(url)) (void)sys_.OpenExternal(url);
  return true;
}

Json App::GetDeviceInfo() { return desktop::GetDeviceInfo(sys_, ProductVersion()); }

Result<Json> App::HttpRequest(const Json& request) {
  std::string agent = fmt::format("norvan-desktop/{} ({}; {})", ProductVersion(), kPlatformTexts.osName,
                                  kPlatformTexts.arch);
  return desktop::HttpRequest(request, agent);
}

// The link is stored before the event goes out, so a page not yet listening can fetch it with
// GetPendingAuthCallback. The event does not clear it, and a second link replaces the first.
void App::HandleAuthDeepLink(const std::string& url) {
  auto link = NormalizeDeepLink(url);
  if (!link) return;
  {
    std::lock_guard lock(mu_);
    pendingAuthUrl_ = *link;
  }
  ShowMainWindow();
  emit(events::kAuthCallback, Json(*link));
}

std::string App::GetPendingAuthCallback() {
  std::lock_guard lock(mu_);
  // Reads and clears under one lock, so two callers cannot both get the same link; empty text
  // means none is waiting.
  return std::exchange(pendingAuthUrl_, std::string());
}

// ---- window ------------------------------------------------------------------------------

void App::SetWindowVisible(bool visible) {
  // Only records the state that ToggleWindow goes by; the window itself is not touched.
  std::lock_guard lock(mu_);
  isWindowVisible_ = visible;
}

void App::ShowMainWindow() {
  Shell* shell = shell_.load();
  if (!shell) return;
  shell->ShowWindow();
  SetWindowVisible(true);
}

void App::HideTrayWindow() {
  Shell* shell = shell_.load();
  if (!shell) return;
  shell->HideWindow();
  SetWindowVisible(false);
}

void App::ToggleWindow() {
  if (!HasWindow()) return;
  if (IsWindowVisible()) {
    HideTrayWindow();
  } else {
    ShowMainWindow();
  }
}

bool App::FocusWindow() {
  ShowMainWindow();
  return true;
}

void App::OpenPreferences(const std::string& tab) {
  ShowMainWindow();
  emit(events::kSwitchPreferencesTab, Json(tab));
}

void App::QuitApp() {
  if (Shell* shell = shell_.load()) shell->Quit();
}

// ---- status poll -------------------------------------------------------------------------

void App::pollLoop() {
  // The first round runs at once. With 1 s between rounds and a probe of 2.5 s, next would be 1 s
  // but is raised to 2.5 s, so the following round starts immediately and the rhythm continues
  // from there.
  MonoTime next = MonoClock::now();
  while (!life_.ctx->Done()) {
    PollOnce();
    // Ticks missed while a probe waited are dropped, as a ticker drops them.
    next = std::max(next + options_.pollInterval, MonoClock::now());
    life_.ctx->WaitUntil(next);
  }
}

void App::PollOnce() {
  auto tray = Tray();
  auto status = link_.GetStatusWithTimeout(Duration::zero());
  if (!status) {
    // Offline is reported once per outage, on the third failure in a row.
    if (++consecutiveFailures_ == kOfflineAfterFailures) {
      if (tray) tray->UpdateStatus("Disconnected");
      Json payload = Json::object();
      payload["status"] = nullptr;
      payload["online"] = false;
      payload["socketPath"] = link_.ActiveSocketPath();
      emit(events::kDaemonStatusUpdated, payload);
    }
    return;
  }
  const Json& doc = *status;

  if (auto event = DetectAuthEvent(doc)) {
    bool send = false;
    {
      std::lock_guard lock(mu_);
      MonoTime now = clock_.Now();
      // One time stamp limits sign-in events of every code: after one sent at 0 s, a round at
      // exactly 15 s is still silent, and a later one sends again if the state lasts.
      if (!lastAuthExpiredEmit_ || now - *lastAuthExpiredEmit_ > kAuthExpiredInterval) {
        lastAuthExpiredEmit_ = now;
        send = true;
      }
    }
    if (send) {
      Json payload = Json::object();
      payload["reason"] = event->reason;
      payload["code"] = event->code;
      payload["terminal"] = event->terminal;
      emit(events::kAuthExpired, payload);
    }
  }

  if (tray) tray->UpdateStatus(TrayStatusFor(doc));
  Json payload = Json::object();
  payload["status"] = doc;
  payload["online"] = true;
  payload["socketPath"] = link_.ActiveSocketPath();
  emit(events::kDaemonStatusUpdated, payload);
  consecutiveFailures_ = 0;
}

}  // namespace norvan::desktop
