/*
 * Writes one line about a fatal exception or an abort to a log file and also to standard error,
 * unless both are the same file. InstallCrashLog opens the file and stores the handle, the UTC
 * offset and the standard error decision in three atomics before it registers the two handlers. A
 * handler calls writeLine, which reads those atomics, has buildLine compose the text in an
 * AsyncSafeText and passes it to WriteFile. CrashLine runs the same buildLine for a given time and
 * offset and returns the text instead of writing it.
 */
#include "platform/crash_log.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <ctime>

#include "base/os.h"
#include "base/win32.h"
#include "platform/async_safe_text.h"

namespace norvan::platform {

namespace {

std::atomic<HANDLE> logHandle{INVALID_HANDLE_VALUE};
std::atomic<bool> alsoStderr{true};
// Seconds, looked up once by InstallCrashLog so that a handler needs no time zone lookup while the
// process is failing.
std::atomic<long long> utcOffset{0};

const char* exceptionText(unsigned long code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "noncontinuable exception";
    case 0xC0000409: return "stack buffer overrun";
    default: return nullptr;
  }
}

// Signals the C runtime raises (abort) are small numbers; exceptions are NTSTATUS codes.
void buildLine(AsyncSafeText& t, unsigned long code, unsigned long long address, long long now, long long offset) {
  t.Add("FATAL: ").AddTime(now, offset);
  if (code == SIGABRT) {
    t.Add(" Fatal signal SIGABRT (Aborted)");
  } else {
    t.Add(" Fatal exception ").AddHex(code);
    // A code without a text still shows up as its hex number; only the part in parentheses is left
    // out.
    if (const char* text = exceptionText(code)) t.Add(" (").Add(text).Add(")");
    t.Add(" at address ").AddHex(address);
  }
  t.Add(", the process ends\r\n");
}

long long unixNow() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100 ns ticks from 1601, so dividing by 10,000,000 gives seconds, and
  // 11,644,473,600 seconds lie between 1601 and 1970. A tick count of 116,444,736,000,000,000 thus
  // gives 0.
  return static_cast<long long>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

void writeLine(unsigned long code, unsigned long long address) {
  AsyncSafeText line;
  buildLine(line, code, address, unixNow(), utcOffset.load());
  DWORD written = 0;
  if (HANDLE h = logHandle.load(); h != INVALID_HANDLE_VALUE) {
    ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (alsoStderr.load() && err != nullptr && err != INVALID_HANDLE_VALUE) {
    ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info != nullptr ? info->ExceptionRecord : nullptr;
  writeLine(r != nullptr ? r->ExceptionCode : 0,
            r != nullptr ? reinterpret_cast<unsigned long long>(r->ExceptionAddress) : 0);
  // The system's own handling goes on: the process ends with the exception's code.
  return EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  writeLine(SIGABRT, 0);
  // The C runtime ends the process when the handler returns.
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  // If either query fails the files count as different, so the line may appear twice but is not
  // dropped from standard error.
  if (!::GetFileInformationByHandle(a, &ia) || !::GetFileInformationByHandle(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

std::string CrashLine(int code, long, unsigned long long address, long long unixSeconds, long long utcOffsetSeconds) {
  AsyncSafeText t;
  buildLine(t, static_cast<unsigned long>(code), address, unixSeconds, utcOffsetSeconds);
  return std::string(t.view());
}

Status InstallCrashLog(const std::string& logPath) {
  // Append access without general write access makes the system put each write at the end of the
  // file. The share flags let others read, write, rename or delete the log while it is open.
  HANDLE h = ::CreateFileW(win::Widen(logPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::ErrorFor("open " + logPath, ::GetLastError()));
  utcOffset = LocalTime(std::time(nullptr)).utcOffset;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  alsoStderr = !(err != nullptr && err != INVALID_HANDLE_VALUE && sameFile(h, err));
  // On a repeated install the new handle is in place before the old one is closed, so a handler
  // that starts afterwards finds an open one.
  HANDLE old = logHandle.exchange(h);
  if (old != INVALID_HANDLE_VALUE) ::CloseHandle(old);
  ::SetUnhandledExceptionFilter(onUnhandledException);
  std::signal(SIGABRT, onAbort);
  return {};
}

}  // namespace norvan::platform
