/*
 * Finds lock owners by scanning the text of the lock table line by line. Each line is split into
 * fields, the file's identity and the pid are parsed strictly, and a line that does not fit is
 * skipped rather than failing the scan. The views point into the caller's text, so nothing is
 * copied but the pids.
 */
#include "desktop/core/lock_holders.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace norvan::desktop {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be a number: "12x" and an empty field both fail.
template <class T>
bool parse(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// A line reads "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's has "->" after
// the number. The device is major:minor in hexadecimal, the inode in decimal.
std::vector<int> LockHolders(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode) {
  std::vector<int> pids;
  while (!procLocks.empty()) {
    auto nl = procLocks.find('\n');
    std::string_view line = procLocks.substr(0, nl);
    procLocks = nl == std::string_view::npos ? std::string_view() : procLocks.substr(nl + 1);
    auto f = fields(line);
    // In a waiter's line the arrow shifts the later fields by one, so it is dropped before fields
    // are read by position.
    if (f.size() < 6 || f[1] == "->") continue;
    std::string_view id = f[5];
    auto c1 = id.find(':');
    auto c2 = id.find(':', c1 == std::string_view::npos ? 0 : c1 + 1);
    if (c1 == std::string_view::npos || c2 == std::string_view::npos) continue;
    unsigned maj = 0, min = 0;
    uint64_t ino = 0;
    int pid = 0;
    // "08:01:5678" gives major 8, minor 1 and inode 5678. A pid of -1, which the kernel shows for
    // open-file-description locks, names no process and is skipped.
    if (!parse(id.substr(0, c1), maj, 16) || !parse(id.substr(c1 + 1, c2 - c1 - 1), min, 16) ||
        !parse(id.substr(c2 + 1), ino) || !parse(f[4], pid) || pid <= 0) {
      continue;
    }
    if (maj == major && min == minor && ino == inode && std::find(pids.begin(), pids.end(), pid) == pids.end()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

}  // namespace norvan::desktop
