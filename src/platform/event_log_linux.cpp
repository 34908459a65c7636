/*
 * Sends log entries as datagrams to a syslog socket and falls back to standard error when that
 * fails. The three level methods drop the event id and end in write, which holds a mutex while it
 * builds the datagram, sends it over a socket kept open between calls and reconnects if needed.
 * OpenEventLogAt checks the source name first, but an unreachable socket does not make opening
 * fail, because write tries to connect again.
 */
#include "platform/event_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace norvan::platform {

namespace {

// The facility sits above three severity bits: 3 << 3 is 24, so the number in angle brackets is 27
// for an error, 28 for a warning and 30 for information.
constexpr int kFacilityDaemon = 3 << 3;
constexpr int kSeverityError = 3;
constexpr int kSeverityWarning = 4;
constexpr int kSeverityInfo = 6;

std::string timestamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), format, &tm);
  return buf;
}

class SyslogEventLog final : public EventLog {
 public:
  SyslogEventLog(std::string source, std::string socketPath)
      : source_(std::move(source)), socketPath_(std::move(socketPath)) {
    connectLocked();
  }

  Status Info(uint32_t, std::string_view msg) override { return write(kSeverityInfo, "info", msg); }
  Status Warning(uint32_t, std::string_view msg) override { return write(kSeverityWarning, "warning", msg); }
  Status Error(uint32_t, std::string_view msg) override { return write(kSeverityError, "error", msg); }

 private:
  // Leaves fd_ empty on failure, which write takes as the sign to try again. The caller holds mu_,
  // except in the constructor, where no other thread can reach the object yet.
  void connectLocked() {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, since its terminating NUL is copied along with it.
    if (!fd_ || socketPath_.size() >= sizeof(sa.sun_path)) {
      fd_.reset();
      return;
    }
    std::memcpy(sa.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) fd_.reset();
  }

  Status write(int severity, std::string_view level, std::string_view msg) {
    std::lock_guard lock(mu_);
    // RFC 3164 as the local syslog daemon expects it.
    std::string datagram = fmt::format("<{}>{} {}[{}]: {}", kFacilityDaemon | severity, timestamp("%b %e %H:%M:%S"),
                                       source_, ::getpid(), msg);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_) connectLocked();
      if (fd_ && ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
      fd_.reset();  // the daemon may have restarted: reconnect once
    }
    // Nobody listens: keep the entry on standard error, which the service manager captures.
    std::string line = fmt::format("{} {}: {}: {}\n", timestamp("%Y/%m/%d %H:%M:%S"), source_, level, msg);
    // An entry that reaches standard error counts as written; the caller sees an error only when
    // this last resort fails too.
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return std::unexpected(ErrnoError("write", errno));
    return {};
  }

  std::mutex mu_;
  std::string source_;
  std::string socketPath_;
  UniqueFd fd_;
};

Status checkSource(const std::string& source) {
  // These characters would blur the "source[pid]: message" form, in which brackets and the colon
  // mark where the source ends.
  if (source.empty() || source.find_first_of(" \t\n[]:") != std::string::npos) {
    return Failf("invalid event log source name {}", source);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<EventLog>> OpenEventLogAt(const std::string& source, const std::string& socketPath) {
  if (auto st = checkSource(source); !st) return std::unexpected(st.error());
  return std::unique_ptr<EventLog>(new SyslogEventLog(source, socketPath));
}

Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& source) { return OpenEventLogAt(source, "/dev/log"); }

Status InstallEventLogSource(const std::string& source) { return checkSource(source); }
Status RemoveEventLogSource(const std::string& source) { return checkSource(source); }

}  // namespace norvan::platform
