#include "base/os.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cstring>

namespace norvan {

LocalTm LocalTime(std::time_t t) {
  LocalTm out;
  localtime_r(&t, &out.tm);
  out.utcOffset = out.tm.tm_gmtoff;
  return out;
}

std::string SystemErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(errnum, buf, sizeof(buf));
}

void RandomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n <= 0) continue;  // interrupted; the kernel's pool never runs dry once seeded
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string SignalDescription(int sig) {
  const char* text = ::strsignal(sig);
  return text != nullptr ? text : "signal " + std::to_string(sig);
}

bool CopyFileTimes(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return false;
  timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

}  // namespace norvan
