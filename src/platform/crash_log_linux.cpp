/*
 * Writes one line to the log, and to standard error if that is another file, when a fatal signal
 * arrives, then lets the signal end the process. InstallCrashLog prepares the descriptor, time
 * offset and stderr choice, so the handler only has to read them. CrashLine and the handler share
 * buildLine.
 */
#include "platform/crash_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/os.h"
#include "platform/async_safe_text.h"

namespace norvan::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// What the handler reads: plain atomics set before the handlers are installed.
std::atomic<int> logFd{-1};
std::atomic<bool> alsoStderr{true};
// Worked out at installation, since converting to local time may take locks, which a signal
// handler must not do.
std::atomic<long long> utcOffset{0};

void buildLine(AsyncSafeText& t, int sig, long sender, unsigned long long address, long long now, long long offset) {
  t.Add("FATAL: ").AddTime(now, offset).Add(" Fatal signal ");
  // Gives the name without its prefix, such as "SEGV", or null for an unknown signal, which is
  // then shown by number.
  if (const char* abbrev = ::sigabbrev_np(sig)) {
    t.Add("SIG").Add(abbrev);
  } else {
    t.Add(static_cast<int64_t>(sig));
  }
  if (const char* description = ::sigdescr_np(sig)) t.Add(" (").Add(description).Add(")");
  // A sender takes precedence: a SIGSEGV sent with kill has no fault address to show.
  if (sender > 0) {
    t.Add(" sent by pid ").Add(static_cast<int64_t>(sender));
  } else if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE) {
    t.Add(" at address ").AddHex(address);
  }
  t.Add(", the process ends\n");
}

void writeAll(int fd, const AsyncSafeText& t) {
  const char* p = t.data();
  std::size_t n = t.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // An interrupted write is retried and a partial one continued; any other failure ends the
    // attempt, as there is nowhere left to report it.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A code of 0 or less means a process sent the signal, and only then is si_pid filled in.
  // abort() counts as such, so its line names the process's own pid.
  long sender = info != nullptr && info->si_code <= 0 ? static_cast<long>(info->si_pid) : 0;
  auto address = info != nullptr ? reinterpret_cast<unsigned long long>(info->si_addr) : 0ULL;
  AsyncSafeText line;
  buildLine(line, sig, sender, address, now.tv_sec, utcOffset.load());
  if (int fd = logFd.load(); fd >= 0) writeAll(fd, line);
  if (alsoStderr.load()) writeAll(STDERR_FILENO, line);
  errno = savedErrno;
  // The handler was reset to the default action on entry: raised again, the signal is
  // delivered with it as soon as the handler returns, whether it came from a fault or from
  // outside (a trap would otherwise go on after its instruction).
  ::raise(sig);
}

bool sameFile(int a, int b) {
  struct stat sa{}, sb{};
  // If either cannot be examined they count as different: a line written twice is better than one
  // missing.
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string CrashLine(int sig, long senderPid, unsigned long long address, long long unixSeconds,
                      long long utcOffsetSeconds) {
  AsyncSafeText t;
  buildLine(t, sig, senderPid, address, unixSeconds, utcOffsetSeconds);
  return std::string(t.view());
}

Status InstallCrashLog(const std::string& logPath) {
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(ErrnoError("open " + logPath, errno));
  utcOffset = LocalTime(std::time(nullptr)).utcOffset;
  alsoStderr = !sameFile(fd, STDERR_FILENO);
  // The new descriptor is published before the old one is closed, so a handler starting in between
  // finds an open file.
  int old = logFd.exchange(fd);
  if (old >= 0) ::close(old);

  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  // SA_RESETHAND makes the handler's raise end the process instead of entering the handler again.
  // SA_ONSTACK matters only on threads that have set up an alternate stack.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  return {};
}

}  // namespace norvan::platform
