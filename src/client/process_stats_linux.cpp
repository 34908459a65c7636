/*
 * Gathers process and thread figures by parsing the text that Linux exposes under /proc/self.
 * Small helpers read a file and pick out a number or a pair of CPU times, and the public functions
 * combine them. Failures do not surface as errors: an unreadable file becomes an empty string,
 * which the parsers turn into zeros. No state is kept between calls.
 */
#include "client/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/paths.h"

namespace norvan::client {

namespace {

// "VmRSS:	   1234 kB" -> 1234 * 1024; 0 when absent.
int64_t statusBytes(const std::string& status, std::string_view key) {
  std::size_t pos = status.find(std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  std::istringstream in(status.substr(pos + key.size() + 1));
  int64_t kb = 0;
  in >> kb;
  return kb * 1024;
}

// Like statusBytes but without a unit: "Threads: 12" gives 12, and a missing key gives 0.
int64_t statusNumber(const std::string& status, std::string_view key) {
  std::size_t pos = status.find(std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  std::istringstream in(status.substr(pos + key.size() + 1));
  int64_t n = 0;
  in >> n;
  return n;
}

int countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Leaves out "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// utime and stime (fields 14 and 15) of a /proc stat line, in seconds.
std::pair<double, double> cpuSeconds(const std::string& stat) {
  // The command name in parentheses may itself hold spaces or ')', so counting starts after the
  // last one. Two characters on is field 3, the state; the loop drops fields 3 to 13, which leaves
  // utime and stime next.
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return {0, 0};
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14 && fields; ++i) fields >> skip;
  double user = 0, sys = 0;
  fields >> user >> sys;
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
  double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / hz, sys / hz};
}

std::string readOr(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string();
}

std::string threadList() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    // A thread may end between readdir and these reads; its line then shows an empty name, '?' and
    // zero times.
    std::string name = readOr(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = readOr(base + "/stat");
    std::size_t paren = stat.rfind(')');
    char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    auto [user, sys] = cpuSeconds(stat);
    out += fmt::format("{} {} {} user={:.2f}s sys={:.2f}s\n", e->d_name, name, state, user, sys);
  }
  ::closedir(d);
  return out;
}

}  // namespace

ProcessStats ReadProcessStats() {
  // One read serves the thread count and the memory figures, so they come from the same text.
  std::string status = readOr("/proc/self/status");
  auto [user, sys] = cpuSeconds(readOr("/proc/self/stat"));
  ProcessStats s;
  s.pid = ::getpid();
  s.threads = statusNumber(status, "Threads");
  s.openFiles = countEntries("/proc/self/fd");
  s.residentBytes = statusBytes(status, "VmRSS");
  s.peakResidentBytes = statusBytes(status, "VmHWM");
  s.virtualBytes = statusBytes(status, "VmSize");
  s.cpuUserSeconds = user;
  s.cpuSystemSeconds = sys;
  return s;
}

std::string ProcessStatusText() { return readOr("/proc/self/status"); }

std::string ThreadListText() { return threadList(); }

}  // namespace norvan::client
