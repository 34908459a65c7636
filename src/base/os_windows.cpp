// rand_s (the system's RtlGenRandom) is declared only when this is defined first.
#define _CRT_RAND_S
#include "base/os.h"

#include <windows.h>

#include "base/atomic_wait.h"

#include <sys/stat.h>
#include <sys/utime.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace norvan {

LocalTm LocalTime(std::time_t t) {
  LocalTm out;
  localtime_s(&out.tm, &t);
  // The offset is the difference between the local and the UTC rendering of the same
  // instant (the C library on Windows has no tm_gmtoff).
  std::tm utc{};
  gmtime_s(&utc, &t);
  utc.tm_isdst = out.tm.tm_isdst;
  out.utcOffset = static_cast<long>(std::difftime(std::mktime(&out.tm), std::mktime(&utc)));
  return out;
}

std::string SystemErrorText(int errnum) {
  char buf[256];
  if (strerror_s(buf, sizeof(buf), errnum) != 0) return "errno " + std::to_string(errnum);
  return buf;
}

void RandomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    unsigned int v = 0;
    while (rand_s(&v) != 0) {
    }
    std::size_t n = len < sizeof(v) ? len : sizeof(v);
    std::memcpy(p, &v, n);
    p += n;
    len -= n;
  }
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGABRT: return "Aborted";
    case SIGFPE: return "Floating point exception";
    case SIGILL: return "Illegal instruction";
    case SIGSEGV: return "Segmentation fault";
    default: return "signal " + std::to_string(sig);
  }
}

bool CopyFileTimes(const std::string& from, const std::string& to) {
  struct _stat64 st{};
  if (_stat64(from.c_str(), &st) != 0) return false;
  __utimbuf64 times{st.st_atime, st.st_mtime};
  return _utime64(to.c_str(), &times) == 0;
}

namespace detail {

void WaitOnBytes(const volatile void* address, const void* compare, std::size_t size) {
  WaitOnAddress(const_cast<volatile void*>(address), const_cast<void*>(compare), size, INFINITE);
}

void WakeAllOnBytes(const volatile void* address) { WakeByAddressAll(const_cast<void*>(address)); }

}  // namespace detail

}  // namespace norvan
