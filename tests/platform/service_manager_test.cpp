/*
 * Tests the service manager backends: the supervisor one by running shell scripts as services, the
 * systemd one mainly through the functions that render unit files and interpret systemd's answers.
 * The supervisor tests share a state directory with the code under test and read or write its
 * records there, so they depend on those file names and formats. The scripts leave traces of their
 * own, a marker or a line per start. Processes start and end on their own time, so the tests poll
 * for states and traces with a limit instead of expecting them at once.
 */
#include "platform/service_manager.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/service_host.h"
#include "support/temp_dir.h"

namespace norvan::platform {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A stand-in service binary: records the marker it was started with, then idles until
// it is stopped.
std::string writeServiceScript(const TempDir& dir) {
  std::string path = dir / "fake-service";
  // The exec matters: sleep takes over the shell's pid, so a signal to the recorded pid ends the
  // service itself and leaves no orphaned sleep. The marker lands beside the script, inside the
  // test's directory.
  WriteFile(path, "#!/bin/sh\necho \"$NORVAN_SERVICE\" > \"$(dirname \"$0\")/marker\"\nexec sleep 30\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Waits up to 10 s: on a loaded machine starting or ending a shell script can take seconds.
ServiceState waitWhile(Service& s, ServiceState state) {
  // Returns the first state that differs, whatever it is, so callers also learn of an unexpected
  // intermediate state.
  for (int i = 0; i < 1000; ++i) {
    auto q = s.Query().value();
    if (q != state) return q;
    std::this_thread::sleep_for(10ms);
  }
  // On a timeout the unwanted state goes back to the caller, whose comparison then fails.
  return state;
}

// Walks one service through its whole life in order; each step relies on the state the one before
// it left.
TEST(SupervisorServiceManager, RegistersStartsAndStopsAServiceProcess) {
  TempDir dir;
  auto manager = NewSupervisorServiceManager(dir / "state");
  EXPECT_FALSE(manager->OpenService("Svc").has_value());

  ServiceConfig config{.name = "Svc", .displayName = "Svc", .description = "d",
                       .binaryPath = writeServiceScript(dir), .outputPath = dir / "out.log", .logPath = ""};
  ASSERT_TRUE(manager->CreateService(config).has_value());
  EXPECT_EQ(manager->CreateService(config).error().message(), "The specified service already exists.");
  // The service's record is readable and writable by its owner alone.
  EXPECT_EQ(testing::FileMode(dir / "state/Svc.json"), 0600u);

  auto service = std::move(manager->OpenService("Svc").value());
  EXPECT_EQ(service->Query().value(), ServiceState::Stopped);
  EXPECT_EQ(service->Stop().error().message(), kErrServiceNotActive);

  ASSERT_TRUE(service->Start({"--enable-api", "--secret", "s"}));
  // Alive but silent: starting until the service reports itself running.
  EXPECT_EQ(service->Query().value(), ServiceState::StartPending);
  // A second start is refused even while the first is still pending.
  EXPECT_EQ(service->Start({}).error().message(), kErrServiceAlreadyRunning);
  // The script never collects its parameters, so the test plays the service's part and takes them
  // from the state directory, in the order given to Start.
  EXPECT_EQ(TakeStartParameters(dir / "state", "Svc"), (std::vector<std::string>{"--enable-api", "--secret", "s"}));
  // The status file's name carries the pid of the process that reports. Pid 1 is not the service,
  // so its "running" must not count.
  WriteFile(ServiceStatusFile(dir / "state", "Svc", 1), "running");
  EXPECT_EQ(service->Query().value(), ServiceState::StartPending) << "reported by another process";
  auto pid = ReadFile(dir / "state/Svc.pid");
  // The pid record may hold more after the pid; std::stol stops at the first character that is not
  // a digit.
  WriteFile(ServiceStatusFile(dir / "state", "Svc", std::stol(pid)), "running");
  EXPECT_EQ(service->Query().value(), ServiceState::Running);
  // The Running state above came from the test's own status file and says nothing about how far
  // the script has got, so the marker has to be waited for separately.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "marker"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(dir / "marker"), "Svc\n");

  EXPECT_EQ(service->Stop().value(), ServiceState::StopPending);
  // The first state other than Running must already be Stopped, so Query has to keep saying
  // Running until the process is gone; a StopPending seen here would fail the test.
  EXPECT_EQ(waitWhile(*service, ServiceState::Running), ServiceState::Stopped);

  ASSERT_TRUE(service->Delete());
  EXPECT_FALSE(manager->OpenService("Svc").has_value());
}

// A service whose runs are scripted by a file of exit actions, one word per line, taken in
// turn: "segv" (kills itself with SIGSEGV), "exit1" (ends with status 1), "exit0", anything
// else or nothing: idles until stopped. Each start appends a line to "starts".
std::string writeScriptedService(const TempDir& dir, const std::string& actions) {
  WriteFile(dir / "actions", actions);
  std::string path = dir / "scripted-service";
  WriteFile(path, R"(#!/bin/sh
d=$(dirname "$0")
echo start >> "$d/starts"
n=$(wc -l < "$d/starts")
a=$(sed -n "${n}p" "$d/actions")
case "$a" in
  segv) kill -SEGV $$ ;;
  exit1) exit 1 ;;
  exit0) exit 0 ;;
esac
exec sleep 30
)");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Counts newlines, so a last line without one is not counted.
int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Polls until the predicate holds or the limit has passed.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a change during the final sleep still counts.
  return pred();
}

// Runs one scripted service under a supervisor in a fresh directory. Tests call create first, then
// follow the runs through the service handle, the start count and the two logs.
class Supervised : public ::testing::Test {
 protected:
  // The manager stays in the fixture, so it outlives the handle the test holds. The config sets
  // logPath, the file in which the tests look for restart notes.
  std::unique_ptr<Service> create(const std::string& actions) {
    manager_ = NewSupervisorServiceManager(dir_ / "state");
    ServiceConfig config{.name = "Svc", .displayName = "Svc", .description = "d",
                         .binaryPath = writeScriptedService(dir_, actions), .outputPath = dir_ / "out.log",
                         .logPath = dir_ / "client.log"};
    return std::move(manager_->CreateService(config).value());
  }
  // A file that does not exist yet reads as empty, which gives 0 before the first run.
  int starts() const { return lines(ReadFile(dir_ / "starts")); }
  void TearDown() override {
    // Nothing outlives the test: the supervisor first, so that it restarts nothing.
    for (const char* record : {"state/Svc.supervisor", "state/Svc.pid"}) {
      // A missing record reads as empty and is skipped. Only the leading number is used, so a
      // field after the pid does no harm.
      auto text = ReadFile(dir_ / record);
      if (!text.empty()) ::kill(std::stoi(text), SIGKILL);
    }
  }

  // Declared before the manager and so destroyed after it: the directory is removed last.
  TempDir dir_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(Supervised, AServiceKilledBySignalIsStartedAgainAndTheRestartIsLogged) {
  auto service = create("segv\n");
  ASSERT_TRUE(service->Start({}));
  // The second start can show up before the supervisor clears its restarting flag, so both are
  // awaited together.
  ASSERT_TRUE(within(5s, [&] { return starts() == 2 && !service->QueryRestarts().value().restarting; }))
      << ReadFile(dir_ / "out.log");
  EXPECT_EQ(service->Query().value(), ServiceState::StartPending) << "alive, not yet reporting";
  auto info = service->QueryRestarts().value();
  EXPECT_EQ(info.restarts, 1);
  EXPECT_EQ(info.lastFailure, "killed by signal SIGSEGV");
  std::string note = ReadFile(dir_ / "client.log");
  // Exactly one note: the second run found no action and is still idling.
  EXPECT_EQ(lines(note), 1) << note;
  EXPECT_NE(note.find(" Service supervisor: Svc (pid "), std::string::npos) << note;
  EXPECT_NE(note.find(") was killed by signal SIGSEGV; restarting in 1s (restart 1)\n"), std::string::npos) << note;
  EXPECT_TRUE(note.starts_with("WARN: ")) << note;
  EXPECT_NE(ReadFile(dir_ / "out.log").find(note), std::string::npos) << "also in the service's output";

  // A stop ends the service for good.
  ASSERT_EQ(service->Stop().value(), ServiceState::StopPending);
  EXPECT_TRUE(within(5s, [&] { return service->Query().value() == ServiceState::Stopped; }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(service->QueryRestarts().value().restarts, 0) << "nothing to tell once stopped";
}

// The runs start at about 0 s, 1 s and 3 s, and each fails at once. The third failure then waits
// until about 7 s, so the 6 s limit below catches the service inside that wait.
TEST_F(Supervised, FailuresInARowWaitLongerAndAStopEndsTheWait) {
  auto service = create("exit1\nexit1\nexit1\n");
  ASSERT_TRUE(service->Start({}));
  // Restarts after 1 s and 2 s; the third failure waits 4 s.
  ASSERT_TRUE(within(6s, [&] { return starts() == 3 && service->QueryRestarts().value().restarting; }));
  auto info = service->QueryRestarts().value();
  // Counts restarts already made. The third is only announced, which is why the log names restart
  // 3 while this still says 2.
  EXPECT_EQ(info.restarts, 2);
  EXPECT_EQ(info.lastFailure, "exit status 1");
  EXPECT_EQ(service->Query().value(), ServiceState::StartPending);
  std::string log = ReadFile(dir_ / "client.log");
  EXPECT_NE(log.find("ended with exit status 1; restarting in 1s (restart 1)"), std::string::npos) << log;
  EXPECT_NE(log.find("ended with exit status 1; restarting in 2s (restart 2)"), std::string::npos) << log;
  EXPECT_NE(log.find("ended with exit status 1; restarting in 4s (restart 3)"), std::string::npos) << log;
  // Waiting for a restart counts as running: a second start would otherwise compete with the
  // supervisor's own.
  EXPECT_EQ(service->Start({}).error().message(), kErrServiceAlreadyRunning);

  ASSERT_EQ(service->Stop().value(), ServiceState::StopPending);
  // The limit is shorter than the 4 s wait, so a stop that merely sat the wait out would be too
  // late.
  EXPECT_TRUE(within(2s, [&] { return service->Query().value() == ServiceState::Stopped; }));
  EXPECT_EQ(starts(), 3);
}

TEST_F(Supervised, AServiceThatEndsWithStatusZeroIsNotRestarted) {
  auto service = create("exit0\n");
  ASSERT_TRUE(service->Start({}));
  EXPECT_TRUE(within(5s, [&] { return service->Query().value() == ServiceState::Stopped; }));
  // Longer than the 1 s delay after a first failure, so a wrongly planned restart would show up in
  // the count.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(ReadFile(dir_ / "client.log"), "");
}

// The delay is 2^(n-1) seconds, capped at 30: failure 5 gives 16, failure 6 would give 32 and is
// cut to 30. The 1000 checks that a long row of failures stays at the cap and does not overflow.
TEST(RestartPolicy, DelaysDoubleFromOneSecondToThirty) {
  using std::chrono::seconds;
  struct Case {
    int failures;
    Duration delay;
  } cases[] = {{1, seconds(1)}, {2, seconds(2)}, {3, seconds(4)}, {5, seconds(16)}, {6, seconds(30)}, {1000, seconds(30)}};
  for (const auto& c : cases) EXPECT_EQ(RestartPolicy::DelayAfter(c.failures), c.delay) << c.failures;
  EXPECT_EQ(RestartPolicy::Delays(),
            (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)}));
}

TEST(SupervisorServiceManager, AStartThatCannotExecFails) {
  TempDir dir;
  auto manager = NewSupervisorServiceManager(dir / "state");
  ServiceConfig config{.name = "Svc", .displayName = "", .description = "", .binaryPath = dir / "missing", .outputPath = "", .logPath = ""};
  auto service = std::move(manager->CreateService(config).value());
  // The parameter gives the failed start something to clean up, which the last check looks for.
  auto st = service->Start({"a"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(service->Query().value(), ServiceState::Stopped);
  EXPECT_TRUE(TakeStartParameters(dir / "state", "Svc").empty()) << "no parameters left behind";
}

// The pid record holds a pid and a start time. This test's own pid is certainly alive, so only
// comparing the start time can lead to Stopped.
TEST(SupervisorServiceManager, ARecycledPidIsNotTheService) {
  TempDir dir;
  auto manager = NewSupervisorServiceManager(dir / "state");
  ServiceConfig config{.name = "Svc", .displayName = "", .description = "", .binaryPath = "/bin/true", .outputPath = "", .logPath = ""};
  auto service = std::move(manager->CreateService(config).value());
  // Our own pid with a start time that is not ours.
  WriteFile(dir / "state/Svc.pid", std::to_string(::getpid()) + " 1");
  EXPECT_EQ(service->Query().value(), ServiceState::Stopped);
}

// Compares the whole text, so a change to the template has to be made here too. The binary path
// holds a space, a % and a $ on purpose: the quotes keep the space in one argument, and the
// doubled %% and $$ stop systemd from expanding them.
TEST(SystemdServiceManager, UnitFileRunsTheBinaryAsTheMarkedService) {
  ServiceConfig config{.name = "DovoduZareviDuruvor",
                       .displayName = "Norvan Client Service",
                       .description = "Norvan WireGuard VPN client service for secure network connectivity",
                       .binaryPath = "/opt/nor van/bin/norvan-client%$",
                       .outputPath = "/var/lib/Norvan/logs/service-output.log",
                       .logPath = ""};
  EXPECT_EQ(RenderSystemdUnit(config, "/srv/data"),
            "# Norvan Client Service\n"
            "[Unit]\n"
            "Description=Norvan WireGuard VPN client service for secure network connectivity\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/nor van/bin/norvan-client%%$$\"\n"
            "Environment=\"NORVAN_SERVICE=DovoduZareviDuruvor\"\n"
            "Environment=\"PROGRAMDATA=/srv/data\"\n"
            "User=root\n"
            "TimeoutStopSec=30\n"
            "Restart=on-failure\n"
            "RestartSec=1\n");
  // Without a data directory the line is left out altogether, not written with an empty value.
  EXPECT_EQ(RenderSystemdUnit(config, "").find("PROGRAMDATA"), std::string::npos);
}

TEST(SystemdServiceManager, ActiveStatesMapOntoServiceStates) {
  struct Case {
    const char* active;
    ServiceState state;
    const char* text;
  } cases[] = {{"active", ServiceState::Running, "Running"},
               {"reloading", ServiceState::Running, "Running"},
               {"activating", ServiceState::StartPending, "Starting"},
               {"deactivating", ServiceState::StopPending, "Stopping"},
               {"inactive", ServiceState::Stopped, "Stopped"},
               {"failed", ServiceState::Stopped, "Stopped"},
               {"maintenance", ServiceState::Unknown, "Unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(MapSystemdState(c.active), c.state) << c.active;
    EXPECT_EQ(ServiceStateText(MapSystemdState(c.active)), c.text) << c.active;
  }
  // No systemd state in the table maps to these three, so their texts are checked directly.
  EXPECT_EQ(ServiceStateText(ServiceState::PausePending), "Pause Pending");
  EXPECT_EQ(ServiceStateText(ServiceState::ContinuePending), "Continue Pending");
  EXPECT_EQ(ServiceStateText(ServiceState::Paused), "Paused");
}

// Feeds property listings to the parser. ExecMainStatus is read by its code: 11 beside code 3
// becomes SIGSEGV, 1 beside code 1 an exit status. With code 0 a bad Result gives its own word, as
// in "timeout". Success leaves the failure empty though NRestarts stays 1, and only
// start-limit-hit sets gaveUp.
TEST(SystemdServiceManager, RestartsAreReadFromTheUnitsProperties) {
  struct Case {
    const char* show;
    RestartInfo want;
  } cases[] = {
      {"ActiveState=active\nSubState=running\nResult=success\nNRestarts=0\nExecMainCode=0\nExecMainStatus=0\n", {}},
      {"ActiveState=activating\nSubState=auto-restart\nResult=core-dump\nNRestarts=2\nExecMainCode=3\nExecMainStatus=11\n",
       {2, "killed by signal SIGSEGV", true, false}},
      {"ActiveState=active\nSubState=running\nResult=success\nNRestarts=1\nExecMainCode=0\nExecMainStatus=0\n",
       {1, "", false, false}},
      {"ActiveState=failed\nSubState=failed\nResult=start-limit-hit\nNRestarts=5\nExecMainCode=1\nExecMainStatus=1\n",
       {5, "exit status 1", false, true}},
      {"ActiveState=failed\nSubState=failed\nResult=timeout\nNRestarts=0\nExecMainCode=0\nExecMainStatus=0\n",
       {0, "timeout", false, false}},
  };
  for (const auto& c : cases) {
    RestartInfo got = ParseSystemdRestarts(c.show);
    EXPECT_EQ(got.restarts, c.want.restarts) << c.show;
    EXPECT_EQ(got.lastFailure, c.want.lastFailure) << c.show;
    EXPECT_EQ(got.restarting, c.want.restarting) << c.show;
    EXPECT_EQ(got.gaveUp, c.want.gaveUp) << c.show;
  }
}

TEST(ConnectServiceManager, BackendCanBeForced) {
  setenv("NORVAN_SERVICE_MANAGER", "supervisor", 1);
  EXPECT_EQ(ConnectServiceManager().value()->Backend(), "supervisor");
  setenv("NORVAN_SERVICE_MANAGER", "systemd", 1);
  EXPECT_EQ(ConnectServiceManager().value()->Backend(), "systemd");
  setenv("NORVAN_SERVICE_MANAGER", "launchd", 1);
  EXPECT_EQ(ConnectServiceManager().error().message(), "unknown service manager backend \"launchd\"");
  // The environment belongs to the whole process; a leftover "launchd" would make later
  // connections in this binary fail.
  unsetenv("NORVAN_SERVICE_MANAGER");
}

}  // namespace
}  // namespace norvan::platform
