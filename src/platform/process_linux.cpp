/*
 * Runs helper programs, starts detached ones and tells processes apart, on top of posix_spawn,
 * fork and /proc. One call waits for its child and gathers the output through a pipe; the other
 * resolves the program with LookPath first, forks twice and learns the outcome through a pipe too.
 * The identity functions share procStat, which supplies the state and start time that are compared
 * later. Both pipes show their end only once every copy of the write end is closed, so the parent
 * drops its own copy before it reads.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/unique_fd.h"

extern char** environ;

namespace norvan::platform {

namespace {

// What the identity checks need: the state letter, and the start time that tells a reused pid from
// the earlier process.
struct ProcStat {
  char state = 0;
  uint64_t startTime = 0;
};

// State and start time of a process from /proc/<pid>/stat (fields 3 and 22).
std::optional<ProcStat> procStat(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No such process means no file to read, so a failed read also stands for "not running".
  if (!std::getline(in, line)) return std::nullopt;
  auto paren = line.rfind(')');  // the command name may itself hold spaces and parentheses
  if (paren == std::string::npos || paren + 2 >= line.size()) return std::nullopt;
  // Skips the parenthesis and the space after it: for "7 (a) b) S 1 ..." the last ')' is found and
  // the stream starts at "S".
  std::istringstream fields(line.substr(paren + 2));
  ProcStat st;
  fields >> st.state;
  std::string skip;
  // Field 3 is already read, so this drops the 18 fields 4 to 21 and leaves the stream at field
  // 22.
  for (int i = 4; i < 22 && fields; ++i) fields >> skip;
  fields >> st.startTime;
  if (!fields) return std::nullopt;
  return st;
}

}  // namespace

ProcessIdentity CurrentProcess() {
  ProcessIdentity self{.pid = ::getpid(), .startTime = 0};
  // The start time stays 0 when /proc cannot be read; the pid is still valid.
  if (auto st = procStat(self.pid)) self.startTime = st->startTime;
  return self;
}

std::optional<ProcessIdentity> IdentifyProcess(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto st = procStat(pid);
  // A zombie (Z) or dead (X) process keeps its entry for a while but no longer runs.
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return ProcessIdentity{.pid = pid, .startTime = st->startTime};
}

bool IsRunning(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  auto st = procStat(process.pid);
  // A pid alone is not enough: after reuse it belongs to a process with another start time.
  return st && st->state != 'Z' && st->state != 'X' && st->startTime == process.startTime;
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made on 1 and 2
  // do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn is done.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return std::unexpected(ErrnoError("exec " + argv[0], rc));

  ProcessResult result;
  char buf[4096];
  // Output is drained before the wait: a program that fills the pipe would block and never exit if
  // we waited first. A read error ends the collection like the end of the output does.
  while (true) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ErrnoError("wait " + argv[0], errno));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // Directories can have execute bits too, hence the test for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads exactly `n` bytes unless the other end closes first; the count read.
std::size_t readFull(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void writeFull(int fd, const void* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    // A write may take only part of the data, so the rest is sent from where it stopped.
    buf = static_cast<const char*>(buf) + w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return {};
  // A name with a slash is a path already and is not searched for.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return isExecutableFile(path) ? path : std::string();
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory: "/bin::/opt" tries /bin, then ".", then /opt.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// A double fork: the intermediate child starts a new session, forks the program and exits at
// once, so the program is adopted by init (never our zombie) and outlives us. Everything the
// children need is prepared before the fork; between fork and exec they only make system
// calls. A pipe that closes on exec carries the program's pid and, when exec fails, its errno.
Result<int> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  // Resolved here because execve does no search of its own.
  std::string path = LookPath(argv[0]);
  if (path.empty()) return std::unexpected(ErrnoError("exec " + argv[0], ENOENT));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return std::unexpected(ErrnoError("open /dev/null", errno));

  pid_t child = ::fork();
  if (child < 0) return std::unexpected(ErrnoError("fork", errno));
  if (child == 0) {
    ::setsid();
    pid_t program = ::fork();
    if (program == 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(devNull.get(), fd);
      ::execve(path.c_str(), args.data(), environ);
      int err = errno;
      writeFull(writeEnd.get(), &err, sizeof(err));
      ::_exit(127);
    }
    // A failed second fork sends -1, which the parent turns into an error.
    int64_t sent = program;
    writeFull(writeEnd.get(), &sent, sizeof(sent));
    ::_exit(0);
  }
  writeEnd.reset();
  int status = 0;
  // Reaps the intermediate child, which exits right after sending the pid, so this wait is short.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int64_t program = -1;
  if (readFull(readEnd.get(), &program, sizeof(program)) != sizeof(program) || program <= 0) {
    return std::unexpected(ErrnoError("exec " + argv[0], EAGAIN));
  }
  int execErr = 0;
  // A successful exec closes the last write end, so nothing is read here and the start counts as
  // done.
  if (readFull(readEnd.get(), &execErr, sizeof(execErr)) == sizeof(execErr)) {
    return std::unexpected(ErrnoError("exec " + argv[0], execErr));
  }
  return static_cast<int>(program);
}

}  // namespace norvan::platform
