#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/unique_fd.h"

extern char** environ;

namespace norvan::platform {

namespace {

struct ProcStat {
  char state = 0;
  uint64_t startTime = 0;
};

// State and start time of a process from /proc/<pid>/stat (fields 3 and 22).
std::optional<ProcStat> procStat(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto paren = line.rfind(')');  // the command name may itself hold spaces and parentheses
  if (paren == std::string::npos || paren + 2 >= line.size()) return std::nullopt;
  std::istringstream fields(line.substr(paren + 2));
  ProcStat st;
  fields >> st.state;
  std::string skip;
  for (int i = 4; i < 22 && fields; ++i) fields >> skip;
  fields >> st.startTime;
  if (!fields) return std::nullopt;
  return st;
}

}  // namespace

ProcessIdentity CurrentProcess() {
  ProcessIdentity self{.pid = ::getpid(), .startTime = 0};
  if (auto st = procStat(self.pid)) self.startTime = st->startTime;
  return self;
}

std::optional<ProcessIdentity> IdentifyProcess(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto st = procStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return ProcessIdentity{.pid = pid, .startTime = st->startTime};
}

bool IsRunning(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  auto st = procStat(process.pid);
  return st && st->state != 'Z' && st->state != 'X' && st->startTime == process.startTime;
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (rc != 0) return std::unexpected(ErrnoError("exec " + argv[0], rc));

  ProcessResult result;
  char buf[4096];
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

}  // namespace norvan::platform
