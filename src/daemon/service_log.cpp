/*
 * Prepares the service's log file and lets a console follow it. Setup creates the directory, moves
 * aside a log last written on another day, and only then opens the writer, since the rename has to
 * happen before the new file takes the name. The writer's open hook also ties standard output and
 * the crash log to the current file. The watcher polls the same path and compares device and inode
 * numbers to notice when a rotation has put another file there.
 */
#include "daemon/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/os.h"
#include "base/unique_fd.h"
#include "daemon/stop_signals.h"
#include "logger/logger.h"
#include "platform/crash_log.h"
#include "platform/paths.h"

namespace norvan::daemon {

namespace fs = std::filesystem;

namespace {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::tm localTime(std::time_t t) { return LocalTime(t).tm; }

// The rotated name for a file last written at `mtime`; a name already taken (the clock went
// back, or a copy was restored) gets a counter so that no day's log is overwritten.
std::string rotatedName(const std::string& dir, std::time_t mtime) {
  // The name carries the day of the last write, not the day of the rotation. With
  // client-2024-03-05.log taken, the loop tries client-2024-03-05-1.log, then -2, until a name is
  // free.
  std::tm tm = localTime(mtime);
  std::string date = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string name = (fs::path(dir) / fmt::format("client-{}.log", date)).string();
  std::error_code ec;
  for (int n = 1; fs::exists(name, ec); ++n) {
    name = (fs::path(dir) / fmt::format("client-{}-{}.log", date, n)).string();
  }
  return name;
}

}  // namespace

std::string ServiceLogDir() { return (fs::path(platform::DataRoot()) / "Norvan" / "logs").string(); }
std::string ServiceLogPath() { return (fs::path(ServiceLogDir()) / "client.log").string(); }

Status rotateLogFile(const std::string& dir, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // No log yet means nothing to rotate, so a first start succeeds.
    if (errno == ENOENT) return {};
    return Failf("failed to stat log file: {}", ErrnoError("stat " + path, errno));
  }
  std::tm modified = localTime(st.st_mtime);
  std::tm today = localTime(std::time(nullptr));
  // Both fields are needed: the day of the year alone would take a log from the same day of
  // another year for today's. Days are local calendar days, so a log written at 23:59 is rotated
  // by a start at 00:01.
  if (modified.tm_year == today.tm_year && modified.tm_yday == today.tm_yday) return {};
  std::string target = rotatedName(dir, st.st_mtime);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return Failf("failed to rotate log file: {}", ErrnoError("rename " + path + " " + target, errno));
  }
  cleanupOldLogFiles(dir, 30);
  return {};
}

void cleanupOldLogFiles(const std::string& dir, int days) {
  // Calendar days back from now, as a date computation (not a fixed number of hours).
  std::tm cut = localTime(std::time(nullptr));
  // mktime normalizes a day outside the month: 10 March minus 30 gives day -20, which becomes 8
  // February in a year that is not a leap year. Setting tm_isdst to -1 lets it work out daylight
  // saving for that date, instead of carrying over today's and shifting the cutoff by an hour.
  cut.tm_mday -= days;
  cut.tm_isdst = -1;
  std::time_t cutoff = std::mktime(&cut);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code entryEc;
    if (entry.is_directory(entryEc)) continue;
    std::string name = entry.path().filename().string();
    // The active client.log lacks the "client-" prefix, so it is not a candidate for deletion.
    if (!name.starts_with("client-") || !name.ends_with(".log")) continue;
    struct stat st{};
    if (::stat(entry.path().string().c_str(), &st) != 0) continue;
    // Age comes from the modification time, which a rename keeps, and not from the date in the
    // name. A file that can't be removed is left without a report.
    if (st.st_mtime < cutoff) ::unlink(entry.path().string().c_str());
  }
}

void setupWindowsEventLog(bool redirectStdio) {
  std::string dir = ServiceLogDir();
  if (auto st = platform::MakeDirs(dir); !st) {
    printOut(fmt::format("Failed to create log directory: {}\n", st.error()));
    return;
  }
  std::string path = ServiceLogPath();
  // A failed rotation is only printed, and logging goes on at the same path; a failed directory or
  // open ends the setup before the logger's output is changed.
  if (auto st = rotateLogFile(dir, path); !st) printOut(fmt::format("Failed to rotate log file: {}\n", st.error()));
  auto file = openServiceLogFile(path, redirectStdio);
  if (!file) {
    printOut(fmt::format("Failed to open log file: {}\n", file.error()));
    return;
  }
  logger::SetOutput(*file);
  // Goes straight to descriptor 2, which the open hook has already pointed at the log when
  // redirectStdio is set.
  std::string line = fmt::format("{} Norvan Client service logging initialized - log file: {}\n",
                                 logger::FormatLogTime(WallClock::now()), path);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Result<std::shared_ptr<logger::RotatingFileWriter>> openServiceLogFile(const std::string& path, bool redirectStdio,
                                                                      const ServiceLogRotation& rotation) {
  logger::RotationOptions options;
  options.path = path;
  options.maxBytes = rotation.maxBytes;
  options.maxBackups = rotation.maxBackups;
  options.maxAgeDays = 30;
  options.fileMode = 0644;
  // Each new file (the first, and each after a rotation by size) gets what the process prints
  // when it is a service without a console, and the line a fatal signal leaves before the
  // process dies.
  options.onOpen = [path, redirectStdio](int fd) {
    if (redirectStdio) {
      // Text still buffered belongs to the old target, so it is flushed before dup2 switches the
      // descriptor.
      std::fflush(stdout);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    if (auto st = platform::InstallCrashLog(path); !st) {
      printOut(fmt::format("Failed to set up the crash log: {}\n", st.error()));
    }
  };
  auto writer = logger::RotatingFileWriter::Open(std::move(options));
  // Opening at once makes an unusable path fail here, where the caller can still report it.
  if (auto st = writer->OpenNow(); !st) return Fail(st.error());
  return writer;
}

namespace {

// Device and inode together identify a file whatever its name. When either lookup fails, as in the
// gap between a rename and the creation of the new file, the answer is true and the watcher keeps
// its open descriptor.
bool sameFile(int fd, const std::string& path) {
  struct stat a{}, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return true;  // nothing better to follow
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status watchLogFile(const std::function<Status()>& stopService, const WatchOptions& options) {
  std::string path = ServiceLogPath();
  if (auto st = platform::MakeDirs(ServiceLogDir()); !st) return Failf("failed to create log directory: {}", st.error());

  // Set up before the first open, so a stop signal during the wait for the file is handled as
  // well.
  StopSignals signals;
  UniqueFd file;
  int lastErr = 0;
  for (int attempt = 0; attempt < options.openTries; ++attempt) {
    file.reset(::open(path.c_str(), O_RDONLY | kOpenPrivate | kOpenNoFollow));
    if (file) break;
    // Saved at once, because the printing and waiting below may overwrite errno before the final
    // message uses it.
    lastErr = errno;
    if (attempt == 0) printOut("Waiting for log file to be created...\n");
    // This wait is both the pause between tries and the check for a stop signal. A stop here also
    // stops the service and counts as success.
    if (signals.WaitFor(options.interval)) {
      printOut("\nStopping log watch...\n");
      if (stopService) {
        if (auto st = stopService(); !st) printOut(fmt::format("Failed to stop service: {}\n", st.error()));
      }
      printOut("Log watch stopped.\n");
      return {};
    }
  }
  if (!file) return Failf("failed to open log file after waiting: {}", ErrnoError("open " + path, lastErr));
  // Starts at the end, so only text written after the watch begins is shown.
  if (::lseek(file.get(), 0, SEEK_END) < 0) {
    return Failf("failed to seek to end of file: {}", ErrnoError("seek " + path, errno));
  }

  std::vector<char> buf(options.chunk);
  while (true) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    bool reopen = false;
    if (n > 0) {
      printOut(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      // The end of the file is normal; but after a rotation the name points at a new file.
      reopen = !sameFile(file.get(), path);
    } else if (errno != EINTR) {
      // An interrupted read is simply repeated on the next pass, while other read errors lead to a
      // fresh open.
      reopen = true;
    }
    if (reopen) {
      // The new file is read from its beginning, with no seek, so lines written before the change
      // was noticed still appear.
      file.reset(::open(path.c_str(), O_RDONLY | kOpenPrivate | kOpenNoFollow));
      if (!file) return Failf("error reopening log file: {}", ErrnoError("open " + path, errno));
    }
    if (signals.WaitFor(options.interval)) break;
  }
  printOut("\nStopping log watch...\n");
  if (stopService) {
    // A failed stop is printed, and the watch itself still returns success.
    if (auto st = stopService(); !st) printOut(fmt::format("Failed to stop service: {}\n", st.error()));
  }
  printOut("Log watch stopped.\n");
  return {};
}

}  // namespace norvan::daemon
