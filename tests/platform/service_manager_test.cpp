#include "platform/service_manager.h"

#include <sys/stat.h>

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
  WriteFile(path, "#!/bin/sh\necho \"$NORVAN_SERVICE\" > \"$(dirname \"$0\")/marker\"\nexec sleep 30\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

ServiceState waitWhile(Service& s, ServiceState state) {
  for (int i = 0; i < 200; ++i) {
    auto q = s.Query().value();
    if (q != state) return q;
    std::this_thread::sleep_for(10ms);
  }
  return state;
}

TEST(SupervisorServiceManager, RegistersStartsAndStopsAServiceProcess) {
  TempDir dir;
  auto manager = NewSupervisorServiceManager(dir / "state");
  EXPECT_FALSE(manager->OpenService("Svc").has_value());

  ServiceConfig config{.name = "Svc", .displayName = "Svc", .description = "d",
                       .binaryPath = writeServiceScript(dir), .outputPath = dir / "out.log"};
  ASSERT_TRUE(manager->CreateService(config).has_value());
  EXPECT_EQ(manager->CreateService(config).error().message(), "The specified service already exists.");
  EXPECT_EQ(testing::FileMode(dir / "state/Svc.json"), 0600u);

  auto service = std::move(manager->OpenService("Svc").value());
  EXPECT_EQ(service->Query().value(), ServiceState::Stopped);
  EXPECT_EQ(service->Stop().error().message(), kErrServiceNotActive);

  ASSERT_TRUE(service->Start({"--enable-api", "--secret", "s"}));
  // Alive but silent: starting until the service reports itself running.
  EXPECT_EQ(service->Query().value(), ServiceState::StartPending);
  EXPECT_EQ(service->Start({}).error().message(), kErrServiceAlreadyRunning);
  EXPECT_EQ(TakeStartParameters(dir / "state", "Svc"), (std::vector<std::string>{"--enable-api", "--secret", "s"}));
  WriteFile(ServiceStatusFile(dir / "state", "Svc", 1), "running");
  EXPECT_EQ(service->Query().value(), ServiceState::StartPending) << "reported by another process";
  auto pid = ReadFile(dir / "state/Svc.pid");
  WriteFile(ServiceStatusFile(dir / "state", "Svc", std::stol(pid)), "running");
  EXPECT_EQ(service->Query().value(), ServiceState::Running);
  for (int i = 0; i < 100 && !std::filesystem::exists(dir / "marker"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(dir / "marker"), "Svc\n");

  EXPECT_EQ(service->Stop().value(), ServiceState::StopPending);
  EXPECT_EQ(waitWhile(*service, ServiceState::Running), ServiceState::Stopped);

  ASSERT_TRUE(service->Delete());
  EXPECT_FALSE(manager->OpenService("Svc").has_value());
}

TEST(SupervisorServiceManager, AStartThatCannotExecFails) {
  TempDir dir;
  auto manager = NewSupervisorServiceManager(dir / "state");
  ServiceConfig config{.name = "Svc", .displayName = "", .description = "", .binaryPath = dir / "missing", .outputPath = ""};
  auto service = std::move(manager->CreateService(config).value());
  auto st = service->Start({"a"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(service->Query().value(), ServiceState::Stopped);
  EXPECT_TRUE(TakeStartParameters(dir / "state", "Svc").empty()) << "no parameters left behind";
}

TEST(SupervisorServiceManager, ARecycledPidIsNotTheService) {
  TempDir dir;
  auto manager = NewSupervisorServiceManager(dir / "state");
  ServiceConfig config{.name = "Svc", .displayName = "", .description = "", .binaryPath = "/bin/true", .outputPath = ""};
  auto service = std::move(manager->CreateService(config).value());
  // Our own pid with a start time that is not ours.
  WriteFile(dir / "state/Svc.pid", std::to_string(::getpid()) + " 1");
  EXPECT_EQ(service->Query().value(), ServiceState::Stopped);
}

TEST(SystemdServiceManager, UnitFileRunsTheBinaryAsTheMarkedService) {
  ServiceConfig config{.name = "DovoduZareviDuruvor",
                       .displayName = "Norvan Client Service",
                       .description = "Norvan WireGuard VPN client service for secure network connectivity",
                       .binaryPath = "/opt/nor van/bin/norvan-client%$",
                       .outputPath = "/var/lib/Norvan/logs/service-output.log"};
  EXPECT_EQ(RenderSystemdUnit(config, "/srv/data"),
            "# Norvan Client Service\n"
            "[Unit]\n"
            "Description=Norvan WireGuard VPN client service for secure network connectivity\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/nor van/bin/norvan-client%%$$\"\n"
            "Environment=\"NORVAN_SERVICE=DovoduZareviDuruvor\"\n"
            "Environment=\"PROGRAMDATA=/srv/data\"\n"
            "User=root\n"
            "TimeoutStopSec=30\n"
            "Restart=no\n");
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
  EXPECT_EQ(ServiceStateText(ServiceState::PausePending), "Pause Pending");
  EXPECT_EQ(ServiceStateText(ServiceState::ContinuePending), "Continue Pending");
  EXPECT_EQ(ServiceStateText(ServiceState::Paused), "Paused");
}

TEST(ConnectServiceManager, BackendCanBeForced) {
  setenv("NORVAN_SERVICE_MANAGER", "supervisor", 1);
  EXPECT_EQ(ConnectServiceManager().value()->Backend(), "supervisor");
  setenv("NORVAN_SERVICE_MANAGER", "systemd", 1);
  EXPECT_EQ(ConnectServiceManager().value()->Backend(), "systemd");
  setenv("NORVAN_SERVICE_MANAGER", "launchd", 1);
  EXPECT_EQ(ConnectServiceManager().error().message(), "unknown service manager backend \"launchd\"");
  unsetenv("NORVAN_SERVICE_MANAGER");
}

}  // namespace
}  // namespace norvan::platform
