/*
 * Collects process and thread figures through Win32 calls and formats them as text. The thread
 * count and the thread list share one walk over a system snapshot, and process and thread CPU
 * times share one reader. A query that fails leaves zeros in the result, while a thread that
 * cannot be opened is left out of the list.
 */
#include "client/process_stats.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <fmt/format.h>

namespace norvan::client {

namespace {

// FILETIME counts 100 ns intervals.
double seconds(const FILETIME& ft) {
  // Joins the two 32-bit halves into one count; 25,000,000 intervals divided by 1e7 give 2.5 s.
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;
}

std::pair<double, double> cpuSeconds(HANDLE h, bool thread) {
  FILETIME created, exited, kernel, user;
  BOOL ok = thread ? GetThreadTimes(h, &created, &exited, &kernel, &user)
                   : GetProcessTimes(h, &created, &exited, &kernel, &user);
  if (!ok) return {0, 0};
  // Windows reports kernel time before user time; the pair is turned round so that callers unpack
  // user first.
  return {seconds(user), seconds(kernel)};
}

template <class Fn>
void forEachThread(Fn fn) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 te{};
  // Thread32First fails unless dwSize is set beforehand.
  te.dwSize = sizeof(te);
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    // A thread snapshot covers the whole system, whatever process id is passed, so the owner is
    // checked here.
    if (te.th32OwnerProcessID == self) fn(te.th32ThreadID);
  }
  CloseHandle(snap);
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  HANDLE self = GetCurrentProcess();
  s.pid = GetCurrentProcessId();
  forEachThread([&](DWORD) { ++s.threads; });
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) s.openFiles = handles;
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof(mem))) {
    s.residentBytes = static_cast<int64_t>(mem.WorkingSetSize);
    s.peakResidentBytes = static_cast<int64_t>(mem.PeakWorkingSetSize);
    // Holds the private commit charge, which ProcessStatusText prints as PrivateBytes.
    s.virtualBytes = static_cast<int64_t>(mem.PrivateUsage);
  }
  auto [user, sys] = cpuSeconds(self, false);
  s.cpuUserSeconds = user;
  s.cpuSystemSeconds = sys;
  return s;
}

std::string ProcessStatusText() {
  ProcessStats s = ReadProcessStats();
  return fmt::format(
      "Pid:\t{}\nThreads:\t{}\nHandles:\t{}\nWorkingSet:\t{} kB\nPeakWorkingSet:\t{} kB\nPrivateBytes:\t{} kB\n",
      s.pid, s.threads, s.openFiles, s.residentBytes / 1024, s.peakResidentBytes / 1024, s.virtualBytes / 1024);
}

std::string ThreadListText() {
  std::string out;
  forEachThread([&](DWORD id) {
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    // The thread may have ended since the snapshot; this return skips only that thread and the
    // walk goes on.
    if (h == nullptr) return;
    auto [user, sys] = cpuSeconds(h, true);
    CloseHandle(h);
    // The state column stays "R": Windows has no cheap per-thread run state to read.
    out += fmt::format("{} - R user={:.2f}s sys={:.2f}s\n", id, user, sys);
  });
  return out;
}

}  // namespace norvan::client
