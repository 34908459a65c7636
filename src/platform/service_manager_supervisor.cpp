// A small service supervisor for machines without systemd. A registration is a JSON file in
// the state directory; a start launches the service binary detached (new session, output
// appended to the service's output file, the service marker in its environment) and records
// its pid together with the process start time, so that a recycled pid is never mistaken for
// the service. The service is Running only while that process lives; while it lives, the
// state it reported itself (starting, running, stopping) refines that. Stop sends SIGTERM.
//
// Threads: none; each call works on the files and processes directly. Console commands that
// start the service take an exclusive lock on "<name>.lock" in the state directory.
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "platform/service_manager.h"

extern char** environ;

namespace norvan::platform {

namespace {

constexpr std::string_view kErrNoSuchService = "The specified service does not exist as an installed service.";
constexpr std::string_view kErrServiceExists = "The specified service already exists.";

class SupervisedService final : public Service {
 public:
  SupervisedService(std::string stateDir, ServiceConfig config)
      : stateDir_(std::move(stateDir)), config_(std::move(config)) {}

  Result<ServiceState> Query() override {
    auto pid = livePid();
    if (!pid) return ServiceState::Stopped;
    // Only what the supervised process itself reported counts.
    auto word = ReadFile(ServiceStatusFile(stateDir_, config_.name, *pid));
    if (word && *word == "running") return ServiceState::Running;
    if (word && *word == "stop-pending") return ServiceState::StopPending;
    return ServiceState::StartPending;
  }

  Status Start(const std::vector<std::string>& args) override {
    UniqueFd lock(::open(file("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock) ::flock(lock.get(), LOCK_EX);
    if (livePid()) return Fail(std::string(kErrServiceAlreadyRunning));
    if (auto st = WriteStartParameters(stateDir_, config_.name, args); !st) return st;
    removeStatusFiles();
    auto pid = spawn();
    if (!pid) {
      TakeStartParameters(stateDir_, config_.name);  // nobody will take them now
      return std::unexpected(pid.error());
    }
    auto started = IdentifyProcess(*pid);
    std::string record = fmt::format("{} {}", *pid, started ? started->startTime : 0);
    return WriteFileAtomic(file("pid"), record, 0600);
  }

  Result<ServiceState> Stop() override {
    auto pid = livePid();
    if (!pid) return Fail(std::string(kErrServiceNotActive));
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(ErrnoError("kill", errno));
    return ServiceState::StopPending;
  }

  Status Delete() override {
    removeStatusFiles();
    for (const char* what : {"json", "params.json", "pid", "lock"}) ::unlink(file(what).c_str());
    return {};
  }

 private:
  void removeStatusFiles() {
    std::error_code ec;
    std::string prefix = config_.name + ".status-";
    for (const auto& e : std::filesystem::directory_iterator(stateDir_, ec)) {
      if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
    }
  }

  std::string file(std::string_view what) const { return fmt::format("{}/{}.{}", stateDir_, config_.name, what); }

  // The recorded pid while that very process is alive (a zombie counts as ended).
  std::optional<pid_t> livePid() const {
    auto text = ReadFile(file("pid"));
    if (!text) return std::nullopt;
    long long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(text->c_str(), "%lld %llu", &pid, &start) != 2 || pid <= 0) return std::nullopt;
    auto running = IdentifyProcess(pid);
    if (!running || (start != 0 && running->startTime != start)) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // Launches the binary as a grandchild in its own session, so that it outlives this console
  // and is reaped by init. Only async-signal-safe calls happen between fork and exec.
  Result<pid_t> spawn() {
    if (!config_.outputPath.empty()) {
      (void)MakeDirs(std::filesystem::path(config_.outputPath).parent_path().string());
    }
    std::string marker = std::string(kServiceMarkerEnv) + "=" + config_.name;
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, kServiceMarkerEnv, std::strlen(kServiceMarkerEnv)) == 0 &&
          (*e)[std::strlen(kServiceMarkerEnv)] == '=') {
        continue;
      }
      envStore.emplace_back(*e);
    }
    envStore.push_back(marker);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = config_.binaryPath;
    char* argv[] = {binary.data(), nullptr};
    const char* output = config_.outputPath.empty() ? "/dev/null" : config_.outputPath.c_str();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    struct Message {
      char tag;  // 'P' pid of the service, 'E' errno of a failed fork or exec
      int32_t value;
    };
    pid_t child = ::fork();
    if (child < 0) return std::unexpected(ErrnoError("fork", errno));
    if (child == 0) {
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild != 0) {
        Message m{grandchild > 0 ? 'P' : 'E', grandchild > 0 ? grandchild : errno};
        (void)!::write(writeEnd.get(), &m, sizeof(m));
        ::_exit(0);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(output, O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      // The service keeps none of the console's other descriptors.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::umask(022);
      if (::chdir("/") != 0) {
      }
      ::execve(argv[0], argv, envp.data());
      Message m{'E', errno};
      (void)!::write(writeEnd.get(), &m, sizeof(m));
      ::_exit(127);
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::optional<pid_t> pid;
    Message m{};
    while (true) {
      ssize_t n = ::read(readEnd.get(), &m, sizeof(m));
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof(m))) break;
      if (m.tag == 'E') return std::unexpected(ErrnoError("exec " + config_.binaryPath, m.value));
      pid = m.value;
    }
    if (!pid) return Fail("failed to start the service process");
    return *pid;
  }

  std::string stateDir_;
  ServiceConfig config_;
};

class SupervisorManager final : public ServiceManager {
 public:
  explicit SupervisorManager(std::string stateDir) : stateDir_(std::move(stateDir)) {}

  Result<std::unique_ptr<Service>> OpenService(const std::string& name) override {
    auto text = ReadFile(registration(name));
    if (!text) return Fail(std::string(kErrNoSuchService));
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return Fail(std::string(kErrNoSuchService));
    ServiceConfig c;
    c.name = name;
    c.displayName = j.value("displayName", "");
    c.description = j.value("description", "");
    c.binaryPath = j.value("binaryPath", "");
    c.outputPath = j.value("outputPath", "");
    return std::unique_ptr<Service>(new SupervisedService(stateDir_, std::move(c)));
  }

  Result<std::unique_ptr<Service>> CreateService(const ServiceConfig& config) override {
    if (config.name.empty() || config.name.find('/') != std::string::npos) return Fail("invalid service name");
    std::error_code ec;
    if (std::filesystem::exists(registration(config.name), ec)) return Fail(std::string(kErrServiceExists));
    if (auto st = MakeDirs(stateDir_); !st) return std::unexpected(st.error());
    ::chmod(stateDir_.c_str(), 0700);
    nlohmann::ordered_json j;
    j["name"] = config.name;
    j["displayName"] = config.displayName;
    j["description"] = config.description;
    j["binaryPath"] = config.binaryPath;
    j["outputPath"] = config.outputPath;
    j["startType"] = "manual";
    if (auto st = WriteFileAtomic(registration(config.name), j.dump(2), 0600); !st) return std::unexpected(st.error());
    return std::unique_ptr<Service>(new SupervisedService(stateDir_, config));
  }

  std::string_view Backend() const override { return "supervisor"; }

 private:
  std::string registration(const std::string& name) const { return stateDir_ + "/" + name + ".json"; }
  std::string stateDir_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewSupervisorServiceManager(std::string stateDir) {
  return std::make_unique<SupervisorManager>(std::move(stateDir));
}

}  // namespace norvan::platform
