// The App against a stand-in daemon on a real local endpoint, with a recording shell, a
// scripted system and a fake clock: the status poll, sign-in events, deep links, the window
// methods, the connect flow and the daemon start.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/core/app.h"
#include "desktop/core/bridge.h"
#include "desktop/fakes.h"

namespace norvan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::FakeShell;
using testing::ScriptedSystem;
using testing::TestEndpoint;

// The fixture joins an App to fakes that the test scripts beforehand and reads afterwards: replies
// go into the daemon and the system, and events, window calls and requests come back out. The
// App's background tasks are off, so a test drives the status poll itself with PollOnce and moves
// the fake clock by hand. Startup hands over the shell and creates the tray, so tests of window,
// tray or events call it first, while those of plain daemon requests skip it. The tables for
// DetectAuthEvent, TrayStatusFor and NormalizeDeepLink need no App and run without the fixture.
class AppTest : public ::testing::Test {
 protected:
  // The daemon is already listening when a test body begins, so a test that needs it absent has to
  // call Stop itself.
  AppTest() { daemon.Start(); }

  // The options carry raw pointers to fixture members, so the App must be destroyed before the
  // fixture. The tests keep it in a local variable, which ensures that.
  std::unique_ptr<App> makeApp() {
    AppOptions o;
    o.endpoints = {endpoint};
    o.system = &sys;
    o.clock = &clock;
    o.scheduler = &scheduler;
    // The path is read from the fixture at the time of the call, so a test can change daemonBinary
    // after the App has been built.
    o.findDaemonBinary = [this] { return daemonBinary; };
    o.backgroundTasks = false;
    return std::make_unique<App>(std::move(o));
  }
  void setStatus(const std::string& doc) { daemon.On("GET", "/status", 200, doc); }

  norvan::testing::TempDir dir;
  // The declaration order matters: the endpoint is made from dir and the daemon from the endpoint.
  // Destruction runs the other way, so the daemon goes before its directory.
  std::string endpoint = TestEndpoint(dir, "daemon");
  FakeDaemon daemon{endpoint};
  ScriptedSystem sys;
  FakeClock clock;
  FakeScheduler scheduler;
  FakeShell shell;
  std::string daemonBinary = "/opt/norvan/norvan-client";
};

TEST_F(AppTest, PollReportsOfflineOnceAfterThreeFailuresAndOnlineAgain) {
  setStatus(R"({"connected":true,"registered":true})");
  auto app = makeApp();
  app->Startup(shell, {});
  app->PollOnce();
  auto online = shell.Events("event:daemon-status-updated");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ((*online[0].payload)["online"], true);
  EXPECT_EQ((*online[0].payload)["status"]["connected"], true);
  EXPECT_EQ((*online[0].payload)["socketPath"], endpoint);
  EXPECT_EQ(app->Tray()->CurrentStatus(), "Connected");

  daemon.Stop();
  for (int i = 0; i < 6; ++i) {
    app->PollOnce();
    // The first two failed polls leave the count at 1. The third raises it to 2, and the fourth to
    // sixth add nothing, because an outage is reported once.
    EXPECT_EQ(shell.Events("event:daemon-status-updated").size(), i < 2 ? 1u : 2u) << "poll " << i + 1;
  }
  auto offline = shell.Events("event:daemon-status-updated").back();
  EXPECT_EQ((*offline.payload)["online"], false);
  EXPECT_TRUE((*offline.payload)["status"].is_null());
  EXPECT_EQ(app->Tray()->CurrentStatus(), "Disconnected");

  // Back, then gone again: the next outage is reported again.
  daemon.Start();
  // One successful poll ends the outage and starts the failure count afresh. The total of 4 below
  // is online, offline, online, offline.
  app->PollOnce();
  EXPECT_EQ((*shell.Events("event:daemon-status-updated").back().payload)["online"], true);
  daemon.Stop();
  for (int i = 0; i < 3; ++i) app->PollOnce();
  EXPECT_EQ(shell.Events("event:daemon-status-updated").size(), 4u);
}

TEST_F(AppTest, SignInEndedIsReportedAtMostEveryFifteenSeconds) {
  setStatus(R"({"connected":false,"registered":false,"error":{"code":" auth_expired ","message":"token expired"}})");
  auto app = makeApp();
  app->Startup(shell, {});
  // The poll comes before the clock step, so polls fall on seconds 0 to 59. An event exactly 15 s
  // after the last is still held back, which is why the next comes at 16 s; the one due at 64 s
  // lies beyond the loop.
  for (int second = 0; second < 60; ++second) {
    app->PollOnce();
    clock.Advance(1s);
  }
  auto events = shell.Events("event:auth-expired");
  ASSERT_EQ(events.size(), 4u);  // at 0, 16, 32 and 48 s
  // The code is recognised despite its lower case and surrounding spaces, yet the payload passes
  // it on exactly as the daemon wrote it.
  EXPECT_EQ(*events[0].payload, Json::parse(R"({"reason":"token expired","code":" auth_expired ","terminal":false})"));
  EXPECT_EQ(app->Tray()->CurrentStatus(), "Error");
}

TEST(AuthEventTest, WhatAStatusSaysAboutTheSignIn) {
  struct Case {
    const char* doc;
    std::optional<AuthEvent> want;
  };
  // Some codes make an event by themselves, in either case, and the blocked and removed devices
  // are terminal without a flag. An unlisted code such as SOMETHING needs "terminal":true, or
  // "terminated":true as with GONE. A bare "terminated" gets the default text and AUTH_EXPIRED,
  // but none of this applies while "connected" is true. Values of the wrong type, such as "yes" or
  // 7, count as absent rather than failing.
  const Case cases[] = {
      {R"({"connected":true,"registered":true})", std::nullopt},
      {R"({"error":{"code":"DEVICE_BLOCKED","message":"blocked"}})", AuthEvent{"blocked", "DEVICE_BLOCKED", true}},
      {R"({"error":{"code":"device_removed"}})", AuthEvent{"", "device_removed", true}},
      {R"({"error":{"code":"SOMETHING","message":"m","terminal":true}})", AuthEvent{"m", "SOMETHING", true}},
      {R"({"error":{"code":"Forbidden","message":"no"}})", AuthEvent{"no", "Forbidden", false}},
      {R"({"error":{"code":"NETWORK_DOWN","message":"x"}})", std::nullopt},
      {R"({"terminated":true,"connected":false,"registered":false})",
       AuthEvent{"安全网关拒绝接入或会话已终止", "AUTH_EXPIRED", false}},
      {R"({"terminated":true,"error":{"code":"GONE","message":"bye"}})", AuthEvent{"bye", "GONE", false}},
      {R"({"terminated":true,"connected":true})", std::nullopt},
      {R"({"terminated":"yes","error":"text","connected":1})", std::nullopt},
      {R"({"error":{"code":7,"message":[1],"terminal":"true"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectAuthEvent(Json::parse(c.doc)), c.want) << c.doc;
  }
}

TEST(AuthEventTest, TrayStatusForDocuments) {
  // When connected, "registered" chooses between Connected and Registering. When not connected, an
  // error object or "terminated" gives Error, while an error of null counts as no error, and
  // missing fields read as false.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"connected":true,"registered":true})", "Connected"},
      {R"({"connected":true,"registered":false})", "Registering"},
      {R"({"connected":false,"error":{"code":"X"}})", "Error"},
      {R"({"connected":false,"error":null})", "Disconnected"},
      {R"({"terminated":true})", "Error"},
      {R"({})", "Disconnected"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(TrayStatusFor(Json::parse(doc)), want) << doc;
}

TEST(DeepLinkTest, ArgumentsThatAreSignInLinks) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"norvan://auth-callback?code=x", "norvan://auth-callback?code=x"},
      {"  \"NORVAN://auth-callback?code=X\"  ", "NORVAN://auth-callback?code=X"},
      {"'\"norvan://a'\"", "norvan://a"},
      {"https://example.com/norvan://", std::nullopt},
      {"norvan:/x", std::nullopt},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
      {"--automation", std::nullopt},
      {"norvan://" + std::string(20000, 'a'), "norvan://" + std::string(20000, 'a')},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(NormalizeDeepLink(arg), want) << arg.substr(0, 40);
}

TEST_F(AppTest, LaunchWithQuotedUpperCaseLinkShowsWindowAndSendsCallback) {
  auto app = makeApp();
  app->Startup(shell, {"--automation", "\"NORVAN://auth-callback?code=x\"", "mailto:someone"});
  // Startup registers the running executable as the handler of the link scheme, once.
  EXPECT_EQ(sys.registered, std::vector<std::string>{sys.executable});
  EXPECT_GE(shell.Shown(), 1);
  auto callbacks = shell.Events("event:auth-callback");
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(*callbacks[0].payload, "NORVAN://auth-callback?code=x");
  // Sending the event does not use up the link. It stays pending until it is read, and reading
  // clears it, so the second call returns an empty string.
  EXPECT_EQ(app->GetPendingAuthCallback(), "NORVAN://auth-callback?code=x");
  EXPECT_EQ(app->GetPendingAuthCallback(), "");

  // A second launch hands over its link the same way; other schemes are ignored.
  app->SecondInstance({"https://evil.example/", "norvan://auth-callback?code=y"});
  EXPECT_EQ(shell.Events("event:auth-callback").size(), 2u);
  EXPECT_EQ(app->GetPendingAuthCallback(), "norvan://auth-callback?code=y");
}

TEST_F(AppTest, WindowMethodsDoNothingBeforeTheWindowAndActAfter) {
  auto app = makeApp();
  // Without a shell these calls have nothing to act on and must simply return. The deep link is
  // the exception: it is kept and can be fetched before Startup.
  app->ShowMainWindow();
  app->HideTrayWindow();
  app->ToggleWindow();
  app->QuitApp();
  app->HandleAuthDeepLink("norvan://early");
  EXPECT_EQ(app->GetPendingAuthCallback(), "norvan://early");

  app->Startup(shell, {});
  // Startup does not replay the earlier calls; in particular, the early QuitApp must not end the
  // program now.
  EXPECT_EQ(shell.Shown() + shell.Hidden() + shell.Quits(), 0);
  // The window counts as visible right after Startup, so the first toggle hides it and the second
  // shows it.
  app->ToggleWindow();
  EXPECT_EQ(shell.Hidden(), 1);
  EXPECT_FALSE(app->IsWindowVisible());
  app->ToggleWindow();
  EXPECT_EQ(shell.Shown(), 1);
  EXPECT_TRUE(app->IsWindowVisible());
  app->SetWindowVisible(false);
  EXPECT_FALSE(app->IsWindowVisible());
  EXPECT_TRUE(app->FocusWindow());
  EXPECT_TRUE(app->IsWindowVisible());
  app->OpenPreferences("network");
  auto tabs = shell.Events("event:switch-preferences-tab");
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(*tabs[0].payload, "network");
  app->QuitApp();
  EXPECT_EQ(shell.Quits(), 1);
}

TEST_F(AppTest, OpensOnlyWebAndMailLinks) {
  auto app = makeApp();
  for (std::string url : {"https://example.com/login", "HTTP://x", "mailto:help@example.com", "file:///etc/passwd",
                          "norvan://loop", "-oProxyCommand=x", "javascript:alert(1)", ""}) {
    // A refused address also returns true, so the result says nothing about whether it was opened.
    // Only the system's record below shows that http, https and mail links went through, whatever
    // the case of the scheme.
    EXPECT_TRUE(app->OpenExternal(url));
  }
  EXPECT_EQ(sys.opened, (std::vector<std::string>{"https://example.com/login", "HTTP://x", "mailto:help@example.com"}));
}

TEST_F(AppTest, StartTunnelSendsMetadataAndUsesTheSignInTokenAsSecret) {
  setStatus(R"({"connected":false})");
  daemon.On("PUT", "/metadata", 200, "{}");
  daemon.On("POST", "/connect", 200, R"({"status":"connecting"})");
  auto app = makeApp();

  // A secret of blanks counts as missing, so the token takes its place, trimmed to "tok-1". The
  // userToken field itself is forwarded with its spaces.
  Json options = Json::parse(R"({"endpoint":"https://gw.example","userToken":"  tok-1  ","secret":"   "})");
  auto r = app->StartTunnel(options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["status"], "connecting");

  auto metadata = daemon.Seen("PUT", "/metadata");
  ASSERT_EQ(metadata.size(), 1u);
  Json sent = Json::parse(metadata[0].body);
  EXPECT_EQ(sent["fingerprint"].size(), 10u);
  EXPECT_EQ(sent["postures"], Json::parse(R"({"diskEncrypted":false,"firewallEnabled":false,"uptimeSeconds":0})"));
  auto connects = daemon.Seen("POST", "/connect");
  ASSERT_EQ(connects.size(), 1u);
  Json connect = Json::parse(connects[0].body);
  EXPECT_EQ(connect["secret"], "tok-1");
  EXPECT_EQ(connect["userToken"], "  tok-1  ");
  // The connect request carries the same fingerprint as the metadata sent before it, so the daemon
  // sees one identity for the device in both.
  EXPECT_EQ(connect["fingerprint"], sent["fingerprint"]);
  // The status said not connected, so there was nothing to disconnect first.
  EXPECT_TRUE(daemon.Seen("POST", "/disconnect").empty());
}

TEST_F(AppTest, StartTunnelDisconnectsFirstAndRetriesOnceWhenAlreadyConnected) {
  setStatus(R"({"connected":true,"registered":true})");
  daemon.On("POST", "/disconnect", 200, "{}");
  std::atomic<int> connects{0};
  daemon.On("POST", "/connect", [&](const api::Request&) {
    api::Response r;
    // The old value of the counter decides: the first request (0) gets the 409 and the second (1)
    // succeeds.
    if (connects++ == 0) {
      r.status = 409;
      r.body = "Already connected\n";
    } else {
      r.body = "[]";  // not an object: an empty result
    }
    return r;
  });
  auto app = makeApp();
  auto r = app->StartTunnel(std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json::object());
  EXPECT_EQ(connects.load(), 2);
  // One disconnect comes before the first attempt, because the status says connected, and one
  // before the retry that follows the 409.
  EXPECT_EQ(daemon.Seen("POST", "/disconnect").size(), 2u);

  // A refusal that is not "Already connected" comes back as it is.
  daemon.On("POST", "/connect", 400, "missing endpoint\n");
  auto refused = app->StartTunnel(Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "daemon request failed with status 400: missing endpoint\n");
}

TEST_F(AppTest, MethodsThatRelayDaemonReplies) {
  daemon.On("GET", "/diagnose", 200, "plain text");
  daemon.On("GET", "/routing/rules", 200, R"([{"cidr":"10.0.0.0/8"}])");
  daemon.On("POST", "/user-token", 200, R"({"ok":1})");
  daemon.On("DELETE", "/logs", 500, "disk full\n");
  auto app = makeApp();
  // A successful reply that is not JSON becomes null instead of an error.
  EXPECT_EQ(*app->GetDiagnostics(), Json(nullptr));
  EXPECT_EQ((*app->GetRoutingRules())[0]["cidr"], "10.0.0.0/8");
  EXPECT_EQ(app->GetLogs(), Json::array());  // a failed request hides behind an empty list
  EXPECT_EQ((*app->UpdateUserToken("t"))["ok"], 1);
  EXPECT_EQ(daemon.Seen("POST", "/user-token")[0].body, R"({"userToken":"t"})");
  // Unlike GetLogs, ClearLogs passes the daemon's refusal on to the caller.
  auto cleared = app->ClearLogs();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "daemon request failed with status 500: disk full\n");
  daemon.On("PUT", "/metadata", 200, "{}");
  // Each half of the metadata is filled in separately: the missing fingerprint is collected from
  // the system, while the given postures replace the default ones entirely.
  ASSERT_TRUE(app->UpdateMetadata(std::nullopt, Json::object({{"custom", true}})));
  Json sent = Json::parse(daemon.Seen("PUT", "/metadata")[0].body);
  EXPECT_EQ(sent["fingerprint"]["hostname"], "test-host");
  EXPECT_EQ(sent["postures"], Json::parse(R"({"custom":true})"));
}

// The platform's start procedure scripted to look like a machine without the service.
void scriptNoService(ScriptedSystem& sys, const std::string& binary) {
  if (kPlatformTexts.osName == "windows") {
    sys.Script({"powershell"}, 0, "");
    sys.Script({"taskkill"}, 128, "ERROR: The process \"norvan-client.exe\" not found.");
  } else {
    sys.Script({binary, "status"}, 0, "Service status: Not Installed\n");
  }
}

TEST_F(AppTest, EnsureDaemonWhenRunningMissingOrSilent) {
#ifdef _WIN32
  // The Windows procedure starts the daemon through PowerShell and cmd, not as a detached
  // process; it is scripted in StartDaemonWindowsTest. This App-level case is not yet
  // scripted for it.
  GTEST_SKIP() << "scripted for the Linux start procedure";
#endif
  // An empty object is enough: the daemon counts as running once it answers the status request,
  // even if it is not connected.
  setStatus("{}");
  auto app = makeApp();
  EXPECT_EQ(app->EnsureDaemon(), Json::parse(R"({"success":true,"message":"安全核心服务已在运行中"})"));
  daemon.Stop();

  // An empty path means that no binary was found.
  daemonBinary = "";
  EXPECT_EQ(app->EnsureDaemon(),
            Json::parse(R"({"success":false,"message":"未找到安全网络守护二进制程序，请检查安装完整性"})"));

  // Started, but it never answers: after the readiness wait (on the fake clock) the user is
  // told to look at the log, or shown its last line.
  daemonBinary = "/opt/norvan/norvan-client";
  scriptNoService(sys, daemonBinary);
  sys.logDir = (dir.path() / "logs").string();
  // The wait is measured as a difference, since earlier calls may have slept too. The sleeps are
  // the scripted system's, so the 7 s cost no real time.
  Duration before = sys.Slept();
  EXPECT_EQ(app->EnsureDaemon()["message"], "服务已拉起但初始化响应超时，请检查服务日志");
  EXPECT_GE(sys.Slept() - before, 7s);
  ASSERT_FALSE(sys.Detached().empty());
  // The trailing blank line is skipped and the space after "boom" trimmed before the line goes
  // into the message.
  norvan::testing::WriteFile(dir.path() / "logs" / "norvan-client.log", "first\nFailed to start API server: boom \n\n");
  EXPECT_EQ(app->EnsureDaemon()["message"], "服务启动异常 (日志: Failed to start API server: boom)");
}

TEST_F(AppTest, TwoEnsureDaemonCallsAtOnceStartOneDaemon) {
#ifdef _WIN32
  // The Windows procedure starts the daemon through PowerShell and cmd, not as a detached
  // process; it is scripted in StartDaemonWindowsTest. This App-level case is not yet
  // scripted for it.
  GTEST_SKIP() << "scripted for the Linux start procedure";
#endif
  daemon.Stop();
  scriptNoService(sys, daemonBinary);
  // Two promises fix the order of the threads: inStart tells the test that the first call has
  // reached the start step, and release keeps it there until the second call has been checked.
  std::promise<void> inStart, release;
  auto released = release.get_future().share();
  sys.startDetached = [&](const std::vector<std::string>&) -> Result<int> {
    // A promise can be set only once, so a second start would throw here.
    inStart.set_value();
    released.wait();
    return 1;
  };
  auto app = makeApp();
  auto first = std::async(std::launch::async, [&] { return app->EnsureDaemon(); });
  inStart.get_future().wait();
  // The second call returns at once instead of waiting or starting another daemon. Checks before
  // release.set_value() must not leave the test early: the destructor of first would wait for a
  // call that is never released.
  EXPECT_EQ(app->EnsureDaemon(), Json::parse(R"({"success":false,"message":"安全核心服务正在拉起中，请稍候..."})"));
  // The daemon comes up while the first call waits for it.
  setStatus("{}");
  // The daemon has to be up before the release, or the first call could run through its readiness
  // wait on the fake clock and report a timeout.
  daemon.Start();
  release.set_value();
  EXPECT_EQ(first.get(), Json::parse(R"({"success":true,"message":"安全核心服务已就绪"})"));
  EXPECT_EQ(sys.Detached().size(), 1u);
}

TEST_F(AppTest, TrayActionsWaitForTheWindowAndRunOnTasks) {
  setStatus(R"({"connected":true,"registered":false})");
  auto app = makeApp();
  // Created at start-up only; before it nothing can act.
  EXPECT_EQ(app->Tray(), nullptr);
  app->Startup(shell, {});
  auto tray = app->Tray();
  app->PollOnce();
  EXPECT_EQ(tray->CurrentStatus(), "Registering");
  tray->OnToggleConnect();
  tray->OnLeftClick();
  tray->OnQuit();
  // The tray handlers only queue their work. Close waits up to 10 s for those tasks, so the counts
  // below are final.
  ASSERT_TRUE(app->Close(10s));
  EXPECT_EQ(shell.Events("event:trigger-quick-connect").size(), 1u);
  EXPECT_EQ(shell.Hidden(), 1);
  EXPECT_EQ(shell.Quits(), 1);
}

TEST_F(AppTest, BridgeRefusesMalformedCalls) {
  auto app = makeApp();
  // Arguments are counted from 1 in the messages, and null is not accepted as text. The wanted
  // text is compared as a prefix, because the JSON parser's own wording follows "malformed call: "
  // for cut-off input.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"Nope","args":[]})", "unknown method \"Nope\""},
      {R"({"method":"StartTunnel","args":[]})", "StartTunnel: expected 1 argument, got 0"},
      {R"({"method":"GetStatus","args":[1]})", "GetStatus: expected 0 arguments, got 1"},
      {R"({"method":"StartTunnel","args":["x"]})", "StartTunnel: argument 1 must be an object, got text"},
      {R"({"method":"SetAutoLaunch","args":["true"]})", "SetAutoLaunch: argument 1 must be true or false, got text"},
      {R"({"method":"OpenExternal","args":[null]})", "OpenExternal: argument 1 must be text, got null"},
      {R"({"method":"UpdateMetadata","args":[{},[]]})", "UpdateMetadata: argument 2 must be an object, got a list"},
      {R"({"method":"GetStatus","args":{}})", "GetStatus: arguments must be a list"},
      {R"({"args":[]})", "malformed call: no method name"},
      {R"([1])", "malformed call: not an object"},
      {"{\"method\":", "malformed call: "},
      {std::string(100, '[') + std::string(100, ']'), "malformed call: JSON nesting deeper than 64 levels"},
  };
  for (const auto& [call, want] : cases) {
    auto r = Dispatch(*app, call);
    ASSERT_FALSE(r) << call;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
  EXPECT_EQ(*Dispatch(*app, R"({"method":"GetAutoLaunch","args":[]})"), false);
  EXPECT_EQ(*Dispatch(*app, R"({"method":"SetAutoLaunch","args":[false]})"), true);
  // The argument list may be left out for a method that takes none.
  EXPECT_EQ(*Dispatch(*app, R"({"method":"ExportLogs"})"), true);
  // A method without a result answers null.
  EXPECT_EQ(*Dispatch(*app, R"({"method":"HandleAuthDeepLink","args":["norvan://z"]})"), nullptr);
  EXPECT_EQ(*Dispatch(*app, R"({"method":"GetPendingAuthCallback","args":[]})"), "norvan://z");
  // Adding or removing a bound method means changing this number too.
  EXPECT_EQ(BoundMethods().size(), 25u);
}

}  // namespace
}  // namespace norvan::desktop
