/*
 * Covers the daemon as an installed service: the saved argument list, the commands that install,
 * start, stop and remove it, the choice of arguments for a run, and the handler that answers the
 * service manager. The commands work on an in-memory service manager whose state the tests set and
 * inspect directly. Arguments given at a start are saved to a file, and a later start that brings
 * only the service name falls back on them. That file and the log lie under the data root, so each
 * test that touches them first creates a root of its own.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/fakes.h"
#include "daemon/service_args.h"
#include "daemon/service_control.h"
#include "daemon/service_host.h"
#include "daemon/service_log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace norvan::daemon {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;
using Args = std::vector<std::string>;

// A data root of its own for each test.
struct DataRoot {
  // Must come before env, which reads its path when it is initialized.
  TempDir dir;
  ScopedEnv env{"PROGRAMDATA", dir.path().string()};
};

TEST(ServiceArgs, SavedReadableByRootOnlyAndLoadedBack) {
  DataRoot root;
  EXPECT_EQ(getServiceArgsPath(), root.dir / "Norvan/service_args.json");
  EXPECT_EQ(loadServiceArgs().value(), Args{}) << "a missing file is an empty list";
  ASSERT_TRUE(saveServiceArgs({"--enable-api", "--secret", "s"}));
  // The secret is stored as given, since a later start needs the real value; that is why the file
  // has to be private. Only printed and logged lists are redacted.
  EXPECT_EQ(ReadFile(getServiceArgsPath()), R"(["--enable-api","--secret","s"])");
  testing::ExpectPrivateFile(getServiceArgsPath());
  EXPECT_EQ(loadServiceArgs().value(), (Args{"--enable-api", "--secret", "s"}));
  ASSERT_TRUE(saveServiceArgs({}));
  EXPECT_EQ(ReadFile(getServiceArgsPath()), "[]");
}

TEST(ServiceArgs, CorruptFilesAreReported) {
  DataRoot root;
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[\"a\",", "failed to unmarshal service args: unexpected end of JSON input"},
      {"{\"a\":1}", "failed to unmarshal service args: json: cannot unmarshal object into Go value of type []string"},
      {"[1]", "failed to unmarshal service args: json: cannot unmarshal number into Go value of type string"},
  };
  // Creates the file and its folder under the fresh data root, before the cases replace the
  // content.
  ASSERT_TRUE(saveServiceArgs({}));
  for (const auto& c : cases) {
    WriteFile(getServiceArgsPath(), c.text);
    auto r = loadServiceArgs();
    // Stops the test on a value, because the next line may only be reached when there is an error
    // to read.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A JSON null counts as an empty list, unlike an object or a list of numbers.
  WriteFile(getServiceArgsPath(), "null");
  EXPECT_EQ(loadServiceArgs().value(), Args{});
}

TEST(RedactArgs, HidesSecretAndUserTokenValues) {
  // Covers one and two dashes, and values given after "=" or as the next argument. "--secretive"
  // only shares a prefix and keeps its value, and the last "--secret" has no value to hide.
  EXPECT_EQ(RedactArgs({"--id", "x", "-secret", "s1", "--user-token=t1", "-user-token", "t2", "--secret=s2",
                        "--secretive", "v", "--secret"}),
            (Args{"--id", "x", "-secret", "***REDACTED***", "--user-token=***REDACTED***", "-user-token",
                  "***REDACTED***", "--secret=***REDACTED***", "--secretive", "v", "--secret"}));
}

// A ServiceControl wired to fakes: printed text collects in out, and the group check returns
// whatever groupResult holds. The short poll interval and timeout let even a stop that hangs
// finish in milliseconds. The lambdas capture this, so a Console must stay where it was created.
struct Console {
  fakes::FakeServiceState state;
  std::string out;
  int groupChecks = 0;
  Status groupResult;
  ServiceControl control{ServiceControl::Options{
      .connect = [this]() -> Result<std::unique_ptr<platform::ServiceManager>> {
        // Each connection gets a new manager, but all of them work on the same state, so a service
        // installed by one command is there for the next.
        return std::unique_ptr<platform::ServiceManager>(new fakes::ServiceManager(state));
      },
      .pollInterval = 1ms,
      .stopTimeout = 50ms,
      .print = [this](std::string_view s) { out += s; },
      .ensureOperatorsGroup = [this] {
        ++groupChecks;
        return groupResult;
      }}};
};

TEST(ServiceControl, InstallCreatesTheOperatorsGroupFirst) {
  DataRoot root;
  Console c;
  // Fails the first attempt at the group step. The error must come through unchanged and leave
  // nothing installed.
  c.groupResult = Fail("failed to create group norvan: groupadd exited with status 10: cannot lock /etc/group");
  EXPECT_EQ(c.control.installService().error().message(),
            "failed to create group norvan: groupadd exited with status 10: cannot lock /etc/group");
  EXPECT_EQ(c.control.getServiceStatus().value(), "Not Installed") << "no service without its group";
  c.groupResult = {};
  ASSERT_TRUE(c.control.installService());
  // One check for each attempt, the failed one included.
  EXPECT_EQ(c.groupChecks, 2);
  EXPECT_EQ(c.control.getServiceStatus().value(), "Stopped");
}

TEST(ServiceControl, InstallStatusStartStopRemove) {
  DataRoot root;
  Console c;
  EXPECT_EQ(c.control.getServiceStatus().value(), "Not Installed");
  EXPECT_EQ(c.control.startService({}).error().message(), "service DovoduZareviDuruvor is not installed");
  ASSERT_TRUE(c.control.installService());
  EXPECT_EQ(c.control.installService().error().message(), "service DovoduZareviDuruvor already exists");
  EXPECT_EQ(c.control.getServiceStatus().value(), "Stopped");

  c.out.clear();
  ASSERT_TRUE(c.control.startService({"--enable-api", "--secret", "hunter2"}));
  // What is printed is redacted, while the service itself receives the real secret, as the next
  // check shows.
  EXPECT_EQ(c.out, "Starting service with args: [--enable-api --secret ***REDACTED***]\nSaved service args to: " +
                       getServiceArgsPath() + "\n");
  EXPECT_EQ(c.state.starts.back(), (Args{"--enable-api", "--secret", "hunter2"}));
  EXPECT_EQ(c.control.getServiceStatus().value(), "Running");

  c.out.clear();
  c.control.showServiceConfig();
  EXPECT_EQ(c.out, "Service configuration file: " + getServiceArgsPath() +
                       "\nSaved service arguments: [--enable-api --secret ***REDACTED***]\n");

  // Has the fake report one pending state before the stopped one, so stopService must poll until
  // the service has really stopped. The second stop then finds it stopped and passes on the
  // manager's error.
  c.state.afterStop = {ServiceState::StopPending, ServiceState::Stopped};
  ASSERT_TRUE(c.control.stopService());
  EXPECT_EQ(c.control.stopService().error().message(), "failed to stop service: The service has not been started.");

  // A start without arguments replaces the saved ones with an empty list.
  c.state.stops = 0;
  // With the stop count back at 0 the fake reports the Running state that this start sets, instead
  // of going on with the old script. The count of one stop further down also starts from here.
  ASSERT_TRUE(c.control.startService({}));
  c.out.clear();
  c.control.showServiceConfig();
  // A saved empty list is shown in the same way as having no saved arguments.
  EXPECT_NE(c.out.find("No saved service arguments found\n"), std::string::npos);

  // Removing a running service stops it first.
  c.state.afterStop = {ServiceState::StopPending, ServiceState::Stopped};
  ASSERT_TRUE(c.control.removeService());
  // Exactly one stop request was sent, although the removal had to wait through a pending state.
  EXPECT_EQ(c.state.stops, 1);
  EXPECT_EQ(c.control.getServiceStatus().value(), "Not Installed");
}

TEST(ServiceControl, StatusTellsOfRestartsAfterFailures) {
  DataRoot root;
  Console c;
  ASSERT_TRUE(c.control.installService());
  // The supervisor notes restarts in the service's own log.
  EXPECT_EQ(c.state.created->logPath, (std::filesystem::path(ServiceLogDir()) / "client.log").string());
  // The third field of RestartInfo marks a restart that is due and the fourth that the supervisor
  // has given up. Both outrank the plain state: Stopped reads as "Restarting" with the former and
  // as "Failed" with the latter. A count of 1 gives "1 time" and 3 gives "3 times"; a count of 0
  // drops that part, and an empty reason becomes "unknown".
  struct Case {
    ServiceState state;
    platform::RestartInfo restarts;
    std::string text;
  } cases[] = {
      {ServiceState::Running, {}, "Running"},
      {ServiceState::Running, {1, "killed by signal SIGSEGV", false, false},
       "Running (restarted 1 time after failures, last: killed by signal SIGSEGV)"},
      {ServiceState::StartPending, {3, "exit status 1", true, false},
       "Restarting (last failure: exit status 1, restarted 3 times since the start)"},
      {ServiceState::Stopped, {0, "", true, false}, "Restarting (last failure: unknown)"},
      {ServiceState::Stopped, {5, "killed by signal SIGABRT", false, true},
       "Failed (crash loop: given up after 5 restarts, last failure: killed by signal SIGABRT)"},
  };
  for (const auto& k : cases) {
    // Set directly, without a start. No stop has been sent in this test, so Query returns exactly
    // this value.
    c.state.state = k.state;
    c.state.restarts = k.restarts;
    EXPECT_EQ(c.control.getServiceStatus().value(), k.text);
  }
}

TEST(ServiceControl, AStopThatNeverEndsTimesOut) {
  DataRoot root;
  Console c;
  c.state.installed = true;
  c.state.state = ServiceState::Running;
  // A script of one entry repeats for ever, so the service never gets past StopPending and the 50
  // ms limit ends the wait.
  c.state.afterStop = {ServiceState::StopPending};
  EXPECT_EQ(c.control.stopService().error().message(), "timeout waiting for service to stop");
  EXPECT_EQ(c.control.getServiceStatus().value(), "Stopping") << "the state stays readable";
  // Removal waits for the same stop and gives up with the same error.
  EXPECT_EQ(c.control.removeService().error().message(), "timeout waiting for service to stop");
}

TEST(ServiceControl, ConfigReportsALoadError) {
  DataRoot root;
  Console c;
  ASSERT_TRUE(saveServiceArgs({}));
  // Cuts the JSON short after a proper save. The command prints the load error for the user
  // instead of returning it.
  WriteFile(getServiceArgsPath(), "{");
  c.control.showServiceConfig();
  EXPECT_NE(c.out.find("No saved configuration found or error loading: failed to unmarshal service args: "),
            std::string::npos);
}

// The service name may come first in the start parameters and is dropped. Whatever follows
// replaces the saved list as a whole: "--enable-api" alone does not bring back the saved
// "--secret". Only when nothing is left are the saved arguments used.
TEST(ChooseRunArgs, StartParametersElseTheSavedOnes) {
  DataRoot root;
  ASSERT_TRUE(saveServiceArgs({"--saved", "--secret", "s"}));
  struct Case {
    Args params;
    Args want;
  } cases[] = {
      {{}, {"--saved", "--secret", "s"}},
      {{"DovoduZareviDuruvor"}, {"--saved", "--secret", "s"}},
      {{"DovoduZareviDuruvor", "--enable-api"}, {"--enable-api"}},
      {{"--direct"}, {"--direct"}},
  };
  for (const auto& c : cases) {
    fakes::EventLog elog;
    EXPECT_EQ(ChooseRunArgs(c.params, elog), c.want);
  }
  // A fresh log, so that it holds the entries of this one call and can be compared in full, order
  // included. Each line that lists arguments must hide the secret.
  fakes::EventLog elog;
  ChooseRunArgs({"DovoduZareviDuruvor"}, elog);
  EXPECT_EQ(elog.Entries(), (Args{"info: Loaded saved service args: [--saved --secret ***REDACTED***]",
                                  "info: Only service name in args, checking saved args",
                                  "info: Using saved service args: [--saved --secret ***REDACTED***]",
                                  "info: Final args to use: [--saved --secret ***REDACTED***]"}));
}

TEST(ChooseRunArgs, ACorruptSavedListMeansNoSavedArguments) {
  DataRoot root;
  ASSERT_TRUE(saveServiceArgs({}));
  WriteFile(getServiceArgsPath(), "not json");
  fakes::EventLog elog;
  // A list that cannot be read does not stop the service from starting; it runs without arguments
  // and the error goes to the event log.
  EXPECT_EQ(ChooseRunArgs({"DovoduZareviDuruvor"}, elog), Args{});
  auto entries = elog.Entries();
  // Guards the access to the first entry below.
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries[0].starts_with("error: Failed to load service args: failed to unmarshal service args: "))
      << entries[0];
  // The broken file stays as it is, so its content can still be looked into.
  EXPECT_EQ(ReadFile(getServiceArgsPath()), "not json") << "nothing is written over it";
}

TEST(Execute, AStopRequestEndsTheRunThroughAnInterrupt) {
  DataRoot root;
  auto elog = std::make_shared<fakes::EventLog>();
  auto record = std::make_shared<fakes::TunnelClient::Record>();
  RunOptions options;
  options.redirectStdio = false;
  options.clientFactory = [record](const ContextPtr&, const ClientConfig&) -> Result<std::unique_ptr<TunnelClient>> {
    return std::unique_ptr<TunnelClient>(new fakes::TunnelClient(record));
  };
  auto service = std::make_shared<clientService>(elog, options);
  Channel<platform::ChangeRequest> requests(4);
  Channel<platform::ServiceStatus> changes(16);
  // Starts as the opposite of the expected result, so the check at the end passes only if Execute
  // has really returned its own values.
  std::pair<bool, uint32_t> result{true, 1};
  // Execute blocks until the service has stopped, so it gets its own thread while the test plays
  // the service manager through the two channels.
  std::thread execute([&] { result = service->Execute({"DovoduZareviDuruvor", "--mtu", "1400"}, requests, changes); });

  EXPECT_EQ(changes.RecvFor(5s)->state, ServiceState::StartPending);
  auto running = changes.RecvFor(5s);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->state, ServiceState::Running);
  EXPECT_EQ(running->accepts, platform::kAcceptStop | platform::kAcceptShutdown);
  // An interrogation is answered by reporting the current status again, which is the second
  // Running received.
  requests.TrySend({platform::ServiceCommand::Interrogate, *running});
  EXPECT_EQ(changes.RecvFor(5s)->state, ServiceState::Running);
  // An unknown command is logged but sends no status and does not end the loop: the next change
  // received belongs to the stop.
  requests.TrySend({static_cast<platform::ServiceCommand>(9), *running});
  requests.TrySend({platform::ServiceCommand::Stop, *running});
  EXPECT_EQ(changes.RecvFor(5s)->state, ServiceState::StopPending);
  // Must come before result is read, as the other thread writes it.
  execute.join();
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));

  auto entries = elog->Entries();
  // Looks for a whole entry anywhere in the log, so the order of the entries is left open.
  auto has = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) != entries.end(); };
  EXPECT_TRUE(has("info: Service Execute called with args: [DovoduZareviDuruvor --mtu 1400]"));
  EXPECT_TRUE(has("info: Final args to use: [--mtu 1400]"));
  EXPECT_TRUE(has("error: Unexpected control request #9"));
  EXPECT_TRUE(has("info: Service stopping"));
  EXPECT_TRUE(has("info: Norvan Client service context cancelled"));
  EXPECT_TRUE(has("info: Main logic finished gracefully"));
  std::string log = ReadFile(root.dir / "Norvan/logs/client.log");
  // The stop request reaches the run as an interrupt, so a service shuts down along the same path
  // as a daemon that gets a signal.
  EXPECT_NE(log.find("Shutdown signal received: interrupt (interrupt), cleaning up..."), std::string::npos) << log;
  // Only the MTU was given, so no tunnel was started, yet the shutdown still stops the tunnel and
  // then the API.
  EXPECT_EQ(record->Calls(), (Args{"StartApi", "StopTunnel", "StopApi"}));
}

}  // namespace
}  // namespace norvan::daemon
