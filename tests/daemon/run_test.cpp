/*
 * Runs the daemon's main function on a thread of its own and judges it by three traces: the calls
 * a recording client received, the log file and the saved configuration. A test sets the options,
 * starts the run, and polls the log or the record until the daemon has got far enough. It then
 * ends the run by a signal, by cancelling the context or through the client's termination
 * callback, unless the run ends by itself. Joining the thread comes before the final checks, so
 * that they see finished output.
 */
#include "daemon/run.h"

#include <signal.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/fakes.h"
#include "daemon/instance_lock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace norvan::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

// One daemon run in a data root of its own, with a recording client.
struct DaemonRun {
  // Declared before env, whose initializer reads its path; members are initialized in the order of
  // declaration.
  TempDir dir;
  ScopedEnv env{"PROGRAMDATA", dir.path().string()};
  std::shared_ptr<fakes::TunnelClient::Record> record = std::make_shared<fakes::TunnelClient::Record>();
  CancelableContext ctx = WithCancel(Context::Background());
  Channel<int> signals{1};
  RunOptions options;
  std::thread thread;
  // Read once by start, so a test must change it before that call.
  bool withClient = true;

  // Call it once per object: assigning to a thread that is still joinable terminates the process.
  // Fields a test has already put into options, such as repairHost, are kept. The arguments are
  // copied into the thread because start returns while the run is still using them.
  void start(Args args) {
    options.redirectStdio = false;
    if (withClient) {
      options.clientFactory = [this](const ContextPtr&, const ClientConfig& cc) -> Result<std::unique_ptr<TunnelClient>> {
        {
          // Locked because tests poll HasClient from their own thread while the run creates the
          // client.
          std::lock_guard lock(record->mu);
          record->client = cc;
        }
        return std::unique_ptr<TunnelClient>(new fakes::TunnelClient(record));
      };
    }
    thread = std::thread([this, args] { runClientMainWithArgs(ctx.ctx, ctx.cancel, signals, args, options); });
  }
  // May be called twice: the destructor calls it again after a test has done so, and the second
  // call finds nothing to join.
  void finish() {
    if (thread.joinable()) thread.join();
  }
  std::string log() const { return ReadFile(dir / "Norvan/logs/client.log"); }
  // Reads the whole file again on each of up to 500 rounds with 10 ms between them, so it gives up
  // after about five seconds.
  bool waitForLog(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A failed ASSERT leaves the test early with the daemon still running. Cancelling first makes
  // the run end, and the join must follow because destroying a joinable std::thread terminates the
  // process.
  ~DaemonRun() {
    ctx.cancel();
    finish();
  }
};

TEST(RunClientMain, StartsApiAndTunnelThenShutsDownInOrderOnASignal) {
  DaemonRun run;
  run.start({"--endpoint", "https://vpn.example.com", "--id", "c1", "--secret", "s3cret-value", "--mtu", "1400",
             "--disable-holepunch", "--upstream-dns", "1.1.1.1:53,9.9.9.9:53", "--tunnel-dns"});
  ASSERT_TRUE(run.waitForLog("Norvan Client version 1.5.0"));
  // The version line alone does not show that the tunnel was started. Without waiting for both
  // calls the signal could arrive too early and StartTunnel could be absent from the list below.
  for (int i = 0; i < 500 && run.record->Calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  run.signals.TrySend(SIGTERM);
  run.finish();

  // Shutdown mirrors the start: the tunnel goes down before the API.
  EXPECT_EQ(run.record->Calls(), (Args{"StartApi", "StartTunnel", "StopTunnel", "StopApi"}));
  const TunnelConfig& tc = *run.record->tunnel;
  EXPECT_EQ(tc.Endpoint, "https://vpn.example.com");
  EXPECT_EQ(tc.Secret, "s3cret-value");
  EXPECT_EQ(tc.MTU, 1400);
  EXPECT_FALSE(tc.Holepunch);
  EXPECT_TRUE(tc.EnableUAPI);
  EXPECT_FALSE(tc.TunnelDNS) << "the daemon's tunnels start without tunnelled DNS";
  EXPECT_EQ(tc.UpstreamDNS, (Args{"1.1.1.1:53", "9.9.9.9:53"}));
  // No argument sets the ping interval, so this is the default.
  EXPECT_EQ(tc.PingIntervalDuration, 3s);
  const ClientConfig& cc = *run.record->client;
  EXPECT_EQ(cc.Agent, "Norvan Client");
  EXPECT_EQ(cc.Version, "1.5.0");
  EXPECT_EQ(cc.WatchdogSubcommand, Args{"watchdog"});

  std::string log = run.log();
  EXPECT_NE(log.find("Shutdown signal received: terminated (terminated), cleaning up..."), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
  // The secret went in on the command line and must not show up in the log.
  EXPECT_EQ(log.find("s3cret-value"), std::string::npos);
  // The configuration of this start is written back.
  std::string saved = ReadFile(run.dir / "Norvan/client/config.json");
  EXPECT_NE(saved.find("\"mtu\": 1400"), std::string::npos);
  EXPECT_NE(saved.find("\"Version\": \"1.5.0\""), std::string::npos);
}

TEST(RunClientMain, WithoutTheApiTheEndOfASessionEndsTheRun) {
  DaemonRun run;
  run.start({});
  ASSERT_TRUE(run.waitForLog("Incomplete tunnel configuration, waiting for API connection trigger"));
  for (int i = 0; i < 500 && !run.record->HasClient(); ++i) std::this_thread::sleep_for(10ms);
  std::function<void()> terminated;
  {
    // The callback is copied under the lock but called after it is released, since the run needs
    // the same mutex to record its shutdown calls.
    std::lock_guard lock(run.record->mu);
    terminated = run.record->client->OnTerminated;
  }
  terminated();  // the session ended by the server
  run.finish();
  EXPECT_NE(run.log().find("Shutdown requested via API, cleaning up..."), std::string::npos);
  // StopTunnel is called even though no tunnel was started: shutdown does not depend on how far
  // the start got.
  EXPECT_EQ(run.record->Calls(), (Args{"StartApi", "StopTunnel", "StopApi"}));
}

TEST(RunClientMain, WithTheApiTheEndOfASessionIsOnlyLogged) {
  DaemonRun run;
  run.start({"--enable-api"});
  for (int i = 0; i < 500 && !run.record->HasClient(); ++i) std::this_thread::sleep_for(10ms);
  std::function<void()> terminated;
  {
    std::lock_guard lock(run.record->mu);
    terminated = run.record->client->OnTerminated;
  }
  terminated();
  ASSERT_TRUE(run.waitForLog("Tunnel session terminated, maintaining API service for subsequent connections"));
  // Checked before the test cancels the context itself; from then on it could not tell whether the
  // callback had ended the run.
  EXPECT_FALSE(run.ctx.ctx->Done());
  run.ctx.cancel();
  run.finish();
  EXPECT_NE(run.log().find("Shutdown requested via API, cleaning up..."), std::string::npos);
}

TEST(RunClientMain, ASecondDaemonWithTheApiEndsAtTheLock) {
  DaemonRun run;
  // Another daemon holds the lock (a second open file description blocks like a process).
  ScopedEnv data("PROGRAMDATA", run.dir.path().string());
  // The lock has to be taken before the run starts. The value is a function that releases it when
  // called.
  auto held = acquireInstanceLock("x").value();
  run.start({"--enable-api", "--socket-path", ""});
  run.finish();
  EXPECT_NE(run.log().find("Another norvan-client daemon is already active and holding lock "
                           "(/var/run/norvan.sock.lock): instance mutex already held by another process. Exiting."),
            std::string::npos)
      << run.log();
  // The loser leaves before it makes a single client call, so it cannot disturb the daemon that
  // holds the lock.
  EXPECT_TRUE(run.record->Calls().empty());
  held();
  EXPECT_TRUE(acquireInstanceLock("x").has_value()) << "free again once released";
}

// The host is repaired from what a dead run left before the client exists, and not at all
// by a daemon that loses the instance lock to a live one.
TEST(RunClientMain, RepairsTheHostBeforeTheClientAndOnlyWithTheLock) {
  DaemonRun run;
  std::vector<std::string> order;
  std::mutex mu;
  // Called by the run while the test also writes to order, hence the mutex. Both are captured by
  // reference and declared after run, so finish must join before they go out of scope.
  run.options.repairHost = [&] {
    std::lock_guard lock(mu);
    order.push_back("repair");
  };
  run.start({"--enable-api", "--socket-path", run.dir / "api.sock"});
  for (int i = 0; i < 500 && run.record->Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mu);
    // Appends the first client call behind whatever the repair has noted by then. A repair that
    // came later would give "StartApi", "repair"; a client that was never started gives "none".
    order.push_back(run.record->Calls().empty() ? "none" : run.record->Calls().front());
  }
  run.signals.TrySend(SIGTERM);
  run.finish();
  EXPECT_EQ((Args{"repair", "StartApi"}), order);

  DaemonRun second;
  bool repaired = false;
  second.options.repairHost = [&] { repaired = true; };
  ScopedEnv data("PROGRAMDATA", second.dir.path().string());
  auto held = acquireInstanceLock("x").value();
  second.start({"--enable-api", "--socket-path", ""});
  second.finish();
  // A plain bool is enough here, as finish has joined the thread that could have set it.
  EXPECT_FALSE(repaired);
  held();
}

TEST(RunClientMain, ABadConfigurationEndsTheRunBeforeAnything) {
  DaemonRun run;
  run.start({"--mtu", "big"});
  run.finish();
  EXPECT_TRUE(run.record->Calls().empty());
  // The bad number is refused before even the version line is logged.
  EXPECT_EQ(run.log().find("Norvan Client version"), std::string::npos);
}

TEST(RunClientMain, WithoutAClientTheRunSaysSoAndWaits) {
  DaemonRun run;
  // Leaves clientFactory unset. The run still stays up until it gets a signal instead of ending
  // with an error.
  run.withClient = false;
  run.start({"--endpoint", "https://x", "--id", "a", "--secret", "b"});
  ASSERT_TRUE(run.waitForLog("This build has no tunnel client"));
  run.signals.TrySend(SIGINT);
  run.finish();
  EXPECT_NE(run.log().find("Shutdown complete"), std::string::npos);
  // The endpoint, id and secret are all given, so the message about an incomplete configuration
  // would be misleading here.
  EXPECT_EQ(run.log().find("waiting for API connection trigger"), std::string::npos);
}

}  // namespace
}  // namespace norvan::daemon
