// Text built without allocating, locking or calling into the C library's formatting, for code
// that runs where only async-signal-safe calls are allowed: a fatal signal's handler and a
// forked process of a possibly threaded parent. Longer text is cut at the buffer's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norvan::platform {

class AsyncSafeText {
 public:
  AsyncSafeText& Add(std::string_view s) {
    for (char c : s) put(c);
    return *this;
  }
  AsyncSafeText& Add(int64_t v) {
    if (v < 0) {
      put('-');
      return AddUnsigned(0 - static_cast<uint64_t>(v));
    }
    return AddUnsigned(static_cast<uint64_t>(v));
  }
  AsyncSafeText& AddUnsigned(uint64_t v, int minDigits = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < minDigits; ++i) put('0');
    while (n > 0) put(digits[--n]);
    return *this;
  }
  AsyncSafeText& AddHex(uint64_t v) {
    Add("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
      unsigned d = static_cast<unsigned>(v >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        put("0123456789abcdef"[d]);
        started = true;
      }
    }
    return *this;
  }
  // "2024/03/09 07:05:01": the log lines' time form, from seconds since the epoch shifted by
  // the local time's offset from UTC.
  AsyncSafeText& AddTime(int64_t unixSeconds, int64_t utcOffsetSeconds) {
    int64_t t = unixSeconds + utcOffsetSeconds;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    AddUnsigned(static_cast<uint64_t>(year), 4).Add("/").AddUnsigned(static_cast<uint64_t>(month), 2);
    Add("/").AddUnsigned(static_cast<uint64_t>(day), 2).Add(" ");
    AddUnsigned(static_cast<uint64_t>(secs / 3600), 2).Add(":").AddUnsigned(static_cast<uint64_t>(secs / 60 % 60), 2);
    return Add(":").AddUnsigned(static_cast<uint64_t>(secs % 60), 2);
  }

  const char* data() const { return buf_; }
  std::size_t size() const { return len_; }
  std::string_view view() const { return {buf_, len_}; }

 private:
  void put(char c) {
    if (len_ < sizeof(buf_)) buf_[len_++] = c;
  }
  char buf_[512];
  std::size_t len_ = 0;
};

}  // namespace norvan::platform
