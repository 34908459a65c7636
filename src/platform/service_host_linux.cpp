/*
 * Execute runs on the calling thread between two helpers: a signal thread that turns SIGTERM and
 * SIGINT into Stop requests, and a status thread that passes the states Execute sends to the
 * reporter. Both helpers share the last received state under a mutex, so each request carries it.
 * The signal mask must be set before either thread starts. At the end the signal thread goes
 * first, then the status channel is closed and drained, so that Stopped is reported last.
 */
#include "platform/service_host.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "platform/paths.h"

namespace norvan::platform {

namespace {

// Tells the service manager the state the service reports: systemd through its notify
// socket, the supervisor through a status file beside the registration.
class StatusReporter {
 public:
  StatusReporter(std::string stateDir, std::string name) : stateDir_(std::move(stateDir)), name_(std::move(name)) {
    const char* sock = std::getenv("NOTIFY_SOCKET");
    if (sock != nullptr && *sock != '\0') notifySocket_ = sock;
  }

  void Report(ServiceState s) {
    // With a notify socket the status file is not written, and only two states send a message;
    // systemd sees the end of the process by itself.
    if (!notifySocket_.empty()) {
      if (s == ServiceState::Running) notify("READY=1");
      if (s == ServiceState::StopPending) notify("STOPPING=1");
      return;
    }
    std::string_view word = s == ServiceState::Running       ? "running"
                            : s == ServiceState::StopPending ? "stop-pending"
                            : s == ServiceState::Stopped     ? "stopped"
                                                             : "start-pending";
    std::string path = ServiceStatusFile(stateDir_, name_, ::getpid());
    if (s == ServiceState::Stopped) {
      ::unlink(path.c_str());
      return;
    }
    (void)WriteFileAtomic(path, word, 0600);
  }

 private:
  void notify(std::string_view msg) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A name that fills sun_path is dropped; a shorter one keeps a terminating zero from the
    // zeroed struct.
    if (!fd || notifySocket_.size() >= sizeof(sa.sun_path)) return;
    std::memcpy(sa.sun_path, notifySocket_.data(), notifySocket_.size());
    if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
    // The length covers just the name's bytes, because trailing zeros would count as part of an
    // abstract name: "@abc" gives the path offset plus 4.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket_.size());
    (void)::sendto(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
  }

  std::string stateDir_, name_, notifySocket_;
};

}  // namespace

// RunServiceDispatcher removes the marker, so this answers false from then on; ask before calling
// it.
bool IsRunningAsService() {
  const char* v = std::getenv(kServiceMarkerEnv);
  return v != nullptr && *v != '\0';
}

Result<uint32_t> RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  if (!IsRunningAsService()) return Fail("the process was not started as a service");
  // Stop requests arrive as signals; every thread started from here on inherits the block,
  // and only the signal thread below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Children of the service must not believe they are the service.
  ::unsetenv(kServiceMarkerEnv);

  std::string stateDir = ServiceStateDir();
  // Taking the parameters deletes their file, so a start with "x" gives {name, "x"}, while an
  // automatic restart after a failure gives {name} alone.
  std::vector<std::string> args{name};
  for (auto& a : TakeStartParameters(stateDir, name)) args.push_back(std::move(a));

  Channel<ChangeRequest> requests(8);
  Channel<ServiceStatus> changes(16);
  StatusReporter reporter(stateDir, name);
  std::mutex mu;
  ServiceStatus current;

  std::jthread statusThread([&] {
    while (auto s = changes.Recv()) {
      {
        // The lock covers just the copy, so a slow report does not hold up the signal thread.
        std::lock_guard lock(mu);
        current = *s;
      }
      reporter.Report(s->state);
    }
  });
  std::jthread signalThread([&](std::stop_token st) {
    // The timeout lets the loop notice request_stop, which does not wake sigtimedwait; the join
    // below waits about 200 ms at most.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!st.stop_requested()) {
      int sig = ::sigtimedwait(&stopSignals, nullptr, &tick);
      if (sig != SIGTERM && sig != SIGINT) continue;
      std::lock_guard lock(mu);
      requests.TrySend(ChangeRequest{ServiceCommand::Stop, current});
    }
  });

  auto [specific, code] = handler.Execute(args, requests, changes);
  (void)specific;

  signalThread.request_stop();
  signalThread.join();
  changes.Close();
  statusThread.join();
  reporter.Report(ServiceState::Stopped);
  return code;
}

}  // namespace norvan::platform
