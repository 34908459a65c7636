// A small service supervisor for machines without systemd. A registration is a JSON file in
// the state directory. A start launches a supervisor process (detached: new session,
// reparented to init) that runs the service binary with the service marker in its
// environment and its output appended to the service's output file, and starts it again
// when it fails (dies from a signal, or ends with a non-zero exit status) after the delays of
// the RestartPolicy, writing a line about each restart to the output file and the service
// log. A run that ends with status 0, or that a stop ended, is not restarted.
//
// Files beside the registration, each rewritten atomically: "<name>.pid" (pid and process
// start time of the current service process, so that a recycled pid is never mistaken for
// the service), "<name>.supervisor" (the same for the supervisor) and "<name>.restarts"
// (restart count, failures in a row, whether a restart is pending, the last failure). The
// service is Running only while its process lives, refined by the state it reported itself
// (starting, running, stopping); while the supervisor waits to restart it, it is starting.
// Stop sends SIGTERM to the supervisor, which passes it on and ends with the service.
//
// Threads: none; each call works on the files and processes directly. Console commands that
// start the service take an exclusive lock on "<name>.lock" in the state directory. The
// supervisor is a forked copy of the console process: it uses only async-signal-safe calls
// on data prepared before the fork.
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "platform/async_safe_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "platform/service_manager.h"

extern char** environ;

namespace norvan::platform {

namespace {

constexpr std::string_view kErrNoSuchService = "The specified service does not exist as an installed service.";
constexpr std::string_view kErrServiceExists = "The specified service already exists.";

// The pid of a "<pid> <start time>" record while that very process is alive (a zombie counts
// as ended).
std::optional<pid_t> livePidIn(const std::string& recordPath) {
  auto text = ReadFile(recordPath);
  if (!text) return std::nullopt;
  long long pid = 0;
  unsigned long long start = 0;
  if (std::sscanf(text->c_str(), "%lld %llu", &pid, &start) != 2 || pid <= 0) return std::nullopt;
  auto running = IdentifyProcess(pid);
  if (!running || (start != 0 && running->startTime != start)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// How the last failure ended, as the supervisor records it.
enum FailureKind : int { kNoFailure = 0, kExitStatus = 1, kSignal = 2, kExecError = 3 };

// ---- the supervisor process (async-signal-safe from here to the end of the section) ----

// What the supervisor needs, prepared before the fork.
struct SupervisorPlan {
  std::string name;
  std::string binary;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  std::string output;   // the service's output; the supervisor's lines go there too
  std::string logPath;  // the service log, for the restart lines (may be empty)
  std::string pidFile, supervisorFile, restartsFile;
  std::string pidTmp, supervisorTmp, restartsTmp;
  int64_t utcOffset = 0;  // of the start; a later daylight saving change is not followed
};

// What the supervisor tells the console about the first start.
struct StartReport {
  char tag;  // 'P' pid of the service, 'E' errno of a failed fork or exec
  int32_t value;
};

void writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void replaceFile(const std::string& path, const std::string& tmp, const AsyncSafeText& text) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, text.data(), text.size());
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

void appendLine(const std::string& path, const AsyncSafeText& line) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, line.data(), line.size());
  ::close(fd);
}

// Field 22 of /proc/<pid>/stat, read with system calls only; 0 when unreadable.
uint64_t startTimeOf(pid_t pid) {
  AsyncSafeText path;
  path.Add("/proc/").Add(static_cast<int64_t>(pid)).Add("/stat");
  char name[64];
  std::size_t n = std::min(path.size(), sizeof(name) - 1);
  std::memcpy(name, path.data(), n);
  name[n] = '\0';
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t got = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  if (got <= 0) return 0;
  ssize_t paren = got - 1;
  while (paren >= 0 && buf[paren] != ')') --paren;
  if (paren < 0) return 0;
  int field = 2;
  ssize_t i = paren + 1;
  while (i < got && field < 22) {
    if (buf[i++] == ' ') ++field;
  }
  uint64_t v = 0;
  while (i < got && buf[i] >= '0' && buf[i] <= '9') v = v * 10 + static_cast<uint64_t>(buf[i++] - '0');
  return v;
}

void recordProcess(const std::string& path, const std::string& tmp, pid_t pid) {
  AsyncSafeText t;
  t.Add(static_cast<int64_t>(pid)).Add(" ").AddUnsigned(startTimeOf(pid));
  replaceFile(path, tmp, t);
}

struct SupervisorState {
  int restarts = 0;  // done so far
  int failuresInARow = 0;
  FailureKind lastKind = kNoFailure;
  int lastValue = 0;
};

void recordRestarts(const SupervisorPlan& p, const SupervisorState& st, bool restarting) {
  AsyncSafeText t;
  t.Add(static_cast<int64_t>(st.restarts)).Add(" ").Add(static_cast<int64_t>(st.failuresInARow));
  t.Add(restarting ? " 1 " : " 0 ").Add(static_cast<int64_t>(st.lastKind)).Add(" ");
  t.Add(static_cast<int64_t>(st.lastValue)).Add("\n");
  replaceFile(p.restartsFile, p.restartsTmp, t);
}

void logRestart(const SupervisorPlan& p, pid_t pid, const SupervisorState& st, Duration delay) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  AsyncSafeText line;
  line.Add("WARN: ").AddTime(now.tv_sec, p.utcOffset).Add(" Service supervisor: ").Add(p.name);
  if (pid > 0) line.Add(" (pid ").Add(static_cast<int64_t>(pid)).Add(")");
  switch (st.lastKind) {
    case kSignal: {
      const char* abbrev = ::sigabbrev_np(st.lastValue);
      line.Add(" was killed by signal ");
      if (abbrev != nullptr) {
        line.Add("SIG").Add(abbrev);
      } else {
        line.Add(static_cast<int64_t>(st.lastValue));
      }
      break;
    }
    case kExitStatus: line.Add(" ended with exit status ").Add(static_cast<int64_t>(st.lastValue)); break;
    default: line.Add(" could not be started (errno ").Add(static_cast<int64_t>(st.lastValue)).Add(")"); break;
  }
  line.Add("; restarting in ").Add(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  line.Add("s (restart ").Add(static_cast<int64_t>(st.restarts + 1)).Add(")\n");
  appendLine(p.output, line);
  appendLine(p.logPath, line);
}

// Starts the service binary; its pid, or -1 with the errno of the failed fork or exec.
pid_t launchService(const SupervisorPlan& p, int* err) {
  int execStatus[2];
  if (::pipe2(execStatus, O_CLOEXEC) != 0) {
    *err = errno;
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    *err = errno;
    ::close(execStatus[0]);
    ::close(execStatus[1]);
    return -1;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(p.output.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The service keeps none of the supervisor's other descriptors.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::umask(022);
    if (::chdir("/") != 0) {
    }
    char* argv[] = {const_cast<char*>(p.binary.c_str()), nullptr};
    ::execve(argv[0], argv, p.envp.data());
    int32_t e = errno;
    writeAll(execStatus[1], reinterpret_cast<const char*>(&e), sizeof(e));
    ::_exit(127);
  }
  ::close(execStatus[1]);
  int32_t e = 0;
  ssize_t n;
  do {
    n = ::read(execStatus[0], &e, sizeof(e));
  } while (n < 0 && errno == EINTR);
  ::close(execStatus[0]);
  if (n == static_cast<ssize_t>(sizeof(e))) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *err = e;
    return -1;
  }
  return pid;
}

bool isStopSignal(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP; }

// Waits for the service to end, passing a stop request on; its wait status.
int waitForService(pid_t pid, const sigset_t& signals, bool* stopRequested) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    const timespec tick{1, 0};
    int sig = ::sigtimedwait(&signals, nullptr, &tick);
    if (isStopSignal(sig) && !*stopRequested) {
      *stopRequested = true;
      ::kill(pid, SIGTERM);
    }
  }
}

// Sleeps for `d` unless a stop request comes first (then true).
bool stopDuring(Duration d, const sigset_t& signals) {
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  end.tv_sec += static_cast<time_t>(ns / 1000000000);
  end.tv_nsec += static_cast<long>(ns % 1000000000);
  if (end.tv_nsec >= 1000000000) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000;
  }
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
    if (left <= 0) return false;
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    int sig = ::sigtimedwait(&signals, nullptr, &wait);
    if (isStopSignal(sig)) return true;
  }
}

int64_t monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// The supervisor's life: start the service, wait for it, start it again after a failure.
// `report` receives the outcome of the first start and is closed after it.
[[noreturn]] void supervise(const SupervisorPlan& p, int report) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    sigaddset(&signals, sig);
    ::signal(sig, SIG_DFL);  // blocked and taken by sigtimedwait; SIGCHLD must not be ignored
  }
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  recordProcess(p.supervisorFile, p.supervisorTmp, ::getpid());

  SupervisorState st;
  bool first = true;
  bool stopRequested = false;
  for (;;) {
    int err = 0;
    int64_t started = monotonicSeconds();
    pid_t pid = launchService(p, &err);
    if (pid < 0) {
      if (first) {
        StartReport m{'E', err};
        writeAll(report, reinterpret_cast<const char*>(&m), sizeof(m));
        break;
      }
      st.lastKind = kExecError;
      st.lastValue = err;
    } else {
      recordProcess(p.pidFile, p.pidTmp, pid);
      recordRestarts(p, st, false);
      if (first) {
        StartReport m{'P', pid};
        writeAll(report, reinterpret_cast<const char*>(&m), sizeof(m));
        ::close(report);
        first = false;
      }
      int status = waitForService(pid, signals, &stopRequested);
      if (stopRequested || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) break;
      st.lastKind = WIFSIGNALED(status) ? kSignal : kExitStatus;
      st.lastValue = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    }
    bool healthy = monotonicSeconds() - started >=
                   std::chrono::duration_cast<std::chrono::seconds>(RestartPolicy::kHealthyUptime).count();
    st.failuresInARow = healthy ? 1 : st.failuresInARow + 1;
    Duration delay = RestartPolicy::DelayAfter(st.failuresInARow);
    logRestart(p, pid, st, delay);
    recordRestarts(p, st, true);
    if (stopDuring(delay, signals)) break;
    ++st.restarts;
  }
  ::unlink(p.supervisorFile.c_str());
  ::unlink(p.restartsFile.c_str());
  ::_exit(0);
}

// ---- end of the async-signal-safe section ----

class SupervisedService final : public Service {
 public:
  SupervisedService(std::string stateDir, ServiceConfig config)
      : stateDir_(std::move(stateDir)), config_(std::move(config)) {}

  Result<ServiceState> Query() override {
    auto pid = livePidIn(file("pid"));
    if (!pid) return livePidIn(file("supervisor")) ? ServiceState::StartPending : ServiceState::Stopped;
    // Only what the supervised process itself reported counts.
    auto word = ReadFile(ServiceStatusFile(stateDir_, config_.name, *pid));
    if (word && *word == "running") return ServiceState::Running;
    if (word && *word == "stop-pending") return ServiceState::StopPending;
    return ServiceState::StartPending;
  }

  Result<RestartInfo> QueryRestarts() override {
    RestartInfo info;
    auto text = ReadFile(file("restarts"));
    if (!text) return info;
    int restarts = 0, inARow = 0, restarting = 0, kind = 0, value = 0;
    if (std::sscanf(text->c_str(), "%d %d %d %d %d", &restarts, &inARow, &restarting, &kind, &value) != 5) return info;
    info.restarts = restarts;
    switch (kind) {
      case kSignal: info.lastFailure = DescribeExit(true, value); break;
      case kExitStatus: info.lastFailure = DescribeExit(false, value); break;
      case kExecError: info.lastFailure = "could not be started: " + ErrnoError("exec", value).message(); break;
      default: break;
    }
    info.restarting = restarting != 0 && livePidIn(file("supervisor")).has_value();
    return info;
  }

  Status Start(const std::vector<std::string>& args) override {
    UniqueFd lock(::open(file("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock) ::flock(lock.get(), LOCK_EX);
    if (livePidIn(file("pid")) || livePidIn(file("supervisor"))) return Fail(std::string(kErrServiceAlreadyRunning));
    if (auto st = WriteStartParameters(stateDir_, config_.name, args); !st) return st;
    removeStatusFiles();
    ::unlink(file("restarts").c_str());
    if (auto st = spawn(); !st) {
      TakeStartParameters(stateDir_, config_.name);  // nobody will take them now
      return st;
    }
    return {};
  }

  Result<ServiceState> Stop() override {
    // The supervisor passes the stop on and does not restart what it stopped.
    auto pid = livePidIn(file("supervisor"));
    if (!pid) pid = livePidIn(file("pid"));
    if (!pid) return Fail(std::string(kErrServiceNotActive));
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(ErrnoError("kill", errno));
    return ServiceState::StopPending;
  }

  Status Delete() override {
    removeStatusFiles();
    for (const char* what : {"json", "params.json", "pid", "lock", "supervisor", "restarts"}) ::unlink(file(what).c_str());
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

  SupervisorPlan plan() const {
    SupervisorPlan p;
    p.name = config_.name;
    p.binary = config_.binaryPath;
    std::string marker = std::string(kServiceMarkerEnv) + "=" + config_.name;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, kServiceMarkerEnv, std::strlen(kServiceMarkerEnv)) == 0 &&
          (*e)[std::strlen(kServiceMarkerEnv)] == '=') {
        continue;
      }
      p.envStore.emplace_back(*e);
    }
    p.envStore.push_back(marker);
    for (auto& e : p.envStore) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.output = config_.outputPath.empty() ? "/dev/null" : config_.outputPath;
    p.logPath = config_.logPath;
    p.pidFile = file("pid");
    p.supervisorFile = file("supervisor");
    p.restartsFile = file("restarts");
    p.pidTmp = file("pid.tmp");
    p.supervisorTmp = file("supervisor.tmp");
    p.restartsTmp = file("restarts.tmp");
    time_t now = ::time(nullptr);
    struct tm local{};
    if (::localtime_r(&now, &local) != nullptr) p.utcOffset = local.tm_gmtoff;
    return p;
  }

  // Launches the supervisor as a grandchild in its own session, so that it outlives this
  // console and is reaped by init, and waits for the outcome of the service's first start.
  Status spawn() {
    if (!config_.outputPath.empty()) {
      (void)MakeDirs(std::filesystem::path(config_.outputPath).parent_path().string());
    }
    const SupervisorPlan p = plan();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t child = ::fork();
    if (child < 0) return Fail(ErrnoError("fork", errno));
    if (child == 0) {
      ::setsid();
      pid_t supervisor = ::fork();
      if (supervisor < 0) {
        StartReport m{'E', errno};
        writeAll(writeEnd.get(), reinterpret_cast<const char*>(&m), sizeof(m));
      }
      if (supervisor != 0) ::_exit(0);
      // The supervisor keeps only the report pipe (as descriptor 3) of the console's
      // descriptors: an inherited lock or socket would outlive the console otherwise.
      int in = ::open("/dev/null", O_RDWR);
      if (in >= 0) {
        ::dup2(in, 0);
        ::dup2(in, 1);
        ::dup2(in, 2);
      }
      int report = ::dup2(writeEnd.get(), 3) == 3 ? 3 : writeEnd.get();
      ::close_range(4, ~0U, 0);
      ::fcntl(report, F_SETFD, FD_CLOEXEC);
      ::umask(022);
      if (::chdir("/") != 0) {
      }
      supervise(p, report);
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    StartReport m{};
    for (;;) {
      ssize_t n = ::read(readEnd.get(), &m, sizeof(m));
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof(m))) break;
      if (m.tag == 'E') return Fail(ErrnoError("exec " + config_.binaryPath, m.value));
      if (m.tag == 'P') return {};
    }
    return Fail("failed to start the service process");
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
    c.logPath = j.value("logPath", "");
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
    j["logPath"] = config.logPath;
    j["startType"] = "manual";
    j["restart"] = "on-failure";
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
