// The systemd backend: one unit file per service under the unit directory, started and
// stopped with systemctl. The unit is of type notify, so `systemctl start` returns once the
// service has reported itself running, and stop-pending is reported while it shuts down.
// Start parameters are handed over through the state directory, as with the supervisor.
//
// Threads: none; each call runs systemctl and waits for it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "platform/service_manager.h"

namespace norvan::platform {

namespace {

constexpr std::string_view kErrNoSuchService = "The specified service does not exist as an installed service.";
constexpr std::string_view kErrServiceExists = "The specified service already exists.";

// A double-quoted word as systemd reads it: C escapes inside, specifiers doubled, and for
// command lines variable references doubled.
std::string quote(std::string_view s, bool commandLine) {
  // With commandLine set, 50% $HOME becomes "50%% $$HOME"; without it the dollar sign stays
  // single, because systemd expands variables in command lines but not in Environment= values.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '%': out += "%%"; break;
      case '$': out += commandLine ? "$$" : "$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Fails in two ways: with RunProcess's own error, or, on a non-zero exit status, with what the
// command printed as the message. On success the output is returned untrimmed, so property() can
// still split it into lines.
Result<std::string> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto r = RunProcess(args);
  if (!r) return std::unexpected(r.error());
  if (r->exitCode != 0) {
    std::string why = trimmed(r->output);
    return Fail(why.empty() ? fmt::format("systemctl exited with status {}", r->exitCode) : why);
  }
  return r->output;
}

// "LoadState=loaded\nActiveState=active\n" -> the value of `key`.
std::string property(const std::string& show, std::string_view key) {
  // The equals sign is part of the prefix, so a key matches only as a whole name: Result does not
  // match a line that starts with ResultX=.
  std::string prefix = std::string(key) + "=";
  std::size_t pos = 0;
  while (pos < show.size()) {
    auto end = show.find('\n', pos);
    std::string_view line(show.data() + pos, (end == std::string::npos ? show.size() : end) - pos);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // A missing key and an empty value look the same to callers: MapSystemdState turns the empty
  // string into Unknown, and atoi turns it into 0.
  return {};
}

class SystemdService final : public Service {
 public:
  SystemdService(std::string name, std::string unitPath, std::string stateDir)
      : name_(std::move(name)), unit_(name_ + ".service"), unitPath_(std::move(unitPath)), stateDir_(std::move(stateDir)) {}

  Result<ServiceState> Query() override {
    auto show = systemctl({"show", "--property=ActiveState", unit_});
    if (!show) return std::unexpected(show.error());
    return MapSystemdState(property(*show, "ActiveState"));
  }

  Result<RestartInfo> QueryRestarts() override {
    auto show = systemctl({"show", "--property=ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus", unit_});
    if (!show) return std::unexpected(show.error());
    return ParseSystemdRestarts(*show);
  }

  Status Start(const std::vector<std::string>& args) override {
    auto state = Query();
    if (!state) return std::unexpected(state.error());
    // A unit in systemd's failed state counts as Stopped, so it can be started again. Pending
    // states are refused as well as Running.
    if (*state != ServiceState::Stopped) return Fail(std::string(kErrServiceAlreadyRunning));
    // The parameters must be in place before systemctl start, which does not return until the
    // service is up. If that start fails they are taken out again, so they are not left over for a
    // later one.
    if (auto st = WriteStartParameters(stateDir_, name_, args); !st) return st;
    if (auto r = systemctl({"start", unit_}); !r) {
      TakeStartParameters(stateDir_, name_);
      return std::unexpected(r.error());
    }
    return {};
  }

  Result<ServiceState> Stop() override {
    auto state = Query();
    if (!state) return std::unexpected(state.error());
    if (*state == ServiceState::Stopped) return Fail(std::string(kErrServiceNotActive));
    // With --no-block systemctl only queues the stop and returns, so the state queried next is a
    // snapshot: usually StopPending, or Stopped if the service ended quickly. Callers that need
    // the end of the service must keep calling Query.
    if (auto r = systemctl({"stop", "--no-block", unit_}); !r) return std::unexpected(r.error());
    return Query();
  }

  Status Delete() override {
    std::error_code ec;
    // A unit file that is already gone is not an error, so Delete can be repeated. Once the file
    // is removed, the reload makes systemd notice and reset-failed clears a remembered failure;
    // both are best effort and their results are ignored.
    std::filesystem::remove(unitPath_, ec);
    if (ec) return Failf("remove {}: {}", unitPath_, ec.message());
    (void)systemctl({"daemon-reload"});
    (void)systemctl({"reset-failed", unit_});
    return {};
  }

 private:
  // name_ must stay declared before unit_: members are initialised in declaration order, and unit_
  // is built from name_.
  std::string name_, unit_, unitPath_, stateDir_;
};

class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(std::string unitDir, std::string stateDir) : unitDir_(std::move(unitDir)), stateDir_(std::move(stateDir)) {}

  Result<std::unique_ptr<Service>> OpenService(const std::string& name) override {
    auto show = systemctl({"show", "--property=LoadState", name + ".service"});
    if (!show) return std::unexpected(show.error());
    // systemctl show also succeeds for a unit it cannot find and reports LoadState=not-found, so
    // the exit status alone does not tell whether the service exists.
    if (property(*show, "LoadState") != "loaded") return Fail(std::string(kErrNoSuchService));
    return std::unique_ptr<Service>(new SystemdService(name, unitPath(name), stateDir_));
  }

  Result<std::unique_ptr<Service>> CreateService(const ServiceConfig& config) override {
    std::string path = unitPath(config.name);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return Fail(std::string(kErrServiceExists));
    // systemd does not pass the caller's environment on to the service, so the value is written
    // into the unit. When it is unset, the empty string makes RenderSystemdUnit leave the line
    // out.
    const char* programData = std::getenv("PROGRAMDATA");
    std::string unit = RenderSystemdUnit(config, programData != nullptr ? programData : "");
    if (auto st = WriteFileAtomic(path, unit, 0644); !st) return std::unexpected(st.error());
    // systemd does not see the new file until it reloads. If that fails the file is removed again,
    // or the next attempt would be refused because the service already exists.
    if (auto r = systemctl({"daemon-reload"}); !r) {
      std::filesystem::remove(path, ec);
      return std::unexpected(r.error());
    }
    return std::unique_ptr<Service>(new SystemdService(config.name, path, stateDir_));
  }

  std::string_view Backend() const override { return "systemd"; }

 private:
  std::string unitPath(const std::string& name) const { return unitDir_ + "/" + name + ".service"; }
  std::string unitDir_, stateDir_;
};

}  // namespace

std::string RenderSystemdUnit(const ServiceConfig& c, std::string_view programData) {
  std::string unit;
  unit += fmt::format("# {}\n", c.displayName);
  // systemd reads the start limits from this section, not from [Service].
  unit += "[Unit]\n";
  unit += fmt::format("Description={}\n", c.description);
  // A service that keeps failing is given up after this many starts in this time.
  unit += fmt::format("StartLimitIntervalSec={}\n",
                      std::chrono::duration_cast<std::chrono::seconds>(RestartPolicy::kStartLimitInterval).count());
  unit += fmt::format("StartLimitBurst={}\n", RestartPolicy::kStartLimitBurst);
  unit += "\n[Service]\n";
  unit += "Type=notify\n";
  // Only the main process may report readiness; a notification from a child process is ignored.
  unit += "NotifyAccess=main\n";
  unit += fmt::format("ExecStart={}\n", quote(c.binaryPath, true));
  unit += fmt::format("Environment={}\n", quote(std::string(kServiceMarkerEnv) + "=" + c.name, false));
  if (!programData.empty()) {
    unit += fmt::format("Environment={}\n", quote("PROGRAMDATA=" + std::string(programData), false));
  }
  unit += "User=root\n";
  unit += "TimeoutStopSec=30\n";
  // A run that dies from a signal or ends with a non-zero status is started again; one that
  // ends with status 0 (an exit the user asked for) or that a stop ended is not.
  unit += "Restart=on-failure\n";
  // The cast drops fractions of a second: 1500 ms would be written as 1.
  unit += fmt::format("RestartSec={}\n",
                      std::chrono::duration_cast<std::chrono::seconds>(RestartPolicy::kFirstDelay).count());
  // Without an [Install] section the unit has nothing for systemctl enable to act on, so it is not
  // set to start at boot.
  return unit;
}

RestartInfo ParseSystemdRestarts(std::string_view showText) {
  std::string show(showText);
  RestartInfo info;
  info.restarts = std::atoi(property(show, "NRestarts").c_str());
  std::string code = property(show, "ExecMainCode");  // 1 exited, 2 killed, 3 dumped
  int status = std::atoi(property(show, "ExecMainStatus").c_str());
  std::string result = property(show, "Result");
  // The exit details are used only when the result is a failure. Code 2 with status 11 is
  // described as signal 11, code 1 with status 3 as exit status 3. These take precedence over the
  // result word, which is used when neither fits.
  if (result != "success" && !result.empty()) {
    if (code == "2" || code == "3") {
      info.lastFailure = DescribeExit(true, status);
    } else if (code == "1" && status != 0) {
      info.lastFailure = DescribeExit(false, status);
    } else {
      info.lastFailure = result;  // timeout, watchdog, start-limit-hit, ...
    }
  }
  std::string active = property(show, "ActiveState");
  info.restarting = property(show, "SubState") == "auto-restart";
  // Both conditions are needed: failed alone also covers a unit that ended badly without reaching
  // the start limit.
  info.gaveUp = active == "failed" && result == "start-limit-hit";
  return info;
}

// While systemd waits to restart a service the unit is activating, so it shows as StartPending
// here; QueryRestarts tells the two apart through SubState.
ServiceState MapSystemdState(std::string_view active) {
  if (active == "active" || active == "reloading") return ServiceState::Running;
  if (active == "activating") return ServiceState::StartPending;
  if (active == "deactivating") return ServiceState::StopPending;
  if (active == "inactive" || active == "failed") return ServiceState::Stopped;
  return ServiceState::Unknown;
}

std::unique_ptr<ServiceManager> NewSystemdServiceManager(std::string unitDir, std::string stateDir) {
  return std::make_unique<SystemdManager>(std::move(unitDir), std::move(stateDir));
}

}  // namespace norvan::platform
