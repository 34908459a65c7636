/*
 * Renders durations, floats and strings in Go's text forms and reads durations back.
 * FormatDuration builds its text from right to left: it starts with the unit, and fmtFrac and
 * fmtInt insert each larger part in front. ParseDuration goes left to right, adding up one number
 * and unit at a time, and passes its input through Quote for error messages. Quote walks the text
 * with decodeRune and asks isPrint whether to copy or escape. No state is kept between calls.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace norvan::gofmt {
namespace {

// Writes the fraction v / 10^prec into the tail of buf (without trailing zeros, and
// without the dot when the fraction is zero); returns the integer part.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end, and zeros are dropped until a nonzero one has been seen. With v
  // 1500, prec 3 and out holding the unit, two zeros vanish, .5 goes in front of the unit and 1 is
  // returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void fmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest round-trip digits in exponent form tell the decimal exponent; to_chars
  // writes it with at least two digits, as Go does.
  auto sci = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exp = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  // 123456 gives 1.23456e+05 and is printed again in fixed form, while 1000000 gives 1e+06 and is
  // returned as it is. The range also keeps the fixed form short enough for buf.
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t, whose
  // signed negation would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fmtFrac(out, u, prec);
    fmtInt(out, u);
  } else {
    out = "s";
    // For 90 seconds fmtFrac returns 90, 30 goes before the s and the remaining 1 becomes the
    // minutes, giving 1m30s. Once a larger unit is present the smaller ones are written even when
    // zero, as in 2h0m0s.
    u = fmtFrac(out, u, 9);
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        fmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Failf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already removed here, so +0 and -0 are accepted too.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t total = 0;
  // Each pass consumes one number with its unit. Units may come in any order and may repeat, since
  // their values are simply added.
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t whole = 0;
    bool haveWhole = false, overflow = false;
    while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      // The flag has to be remembered because whole may wrap on later digits and look small again.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(text[0] - '0');
      haveWhole = true;
      text.remove_prefix(1);
    }
    if (overflow) return invalid();
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool haveFrac = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        // frac and scale stop growing together, which keeps their ratio right when further digits
        // are dropped.
        if (frac <= (kMax - 9) / 10) {  // extra digits beyond precision are ignored
          frac = frac * 10 + uint64_t(text[0] - '0');
          scale *= 10;
        }
        haveFrac = true;
        text.remove_prefix(1);
      }
    }
    if (!haveWhole && !haveFrac) return invalid();
    // Unit.
    std::size_t i = 0;
    while (i < text.size() && text[i] != '.' && !(text[i] >= '0' && text[i] <= '9')) ++i;
    if (i == 0) return Failf("time: missing unit in duration {}", Quote(orig));
    std::string_view unitText = text.substr(0, i);
    text.remove_prefix(i);
    uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1'000'000;
    else if (unitText == "s") unit = 1'000'000'000;
    else if (unitText == "m") unit = 60'000'000'000;
    else if (unitText == "h") unit = 3'600'000'000'000;
    else return Failf("time: unknown unit {} in duration {}", Quote(unitText), Quote(orig));
    if (whole > kMax / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // In 1.5s, frac is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000 ns. Anything
      // below a nanosecond is truncated.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Both addends are at most kMax, so the unsigned sum cannot wrap before this test, and the
    // accepted total fits int64_t with either sign.
    if (total > kMax) return invalid();
  }
  int64_t signedTotal = static_cast<int64_t>(total);
  return Duration(neg ? -signedTotal : signedTotal);
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
std::size_t decodeRune(std::string_view s, char32_t& r) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes, which
  // UTF-8 forbids.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = char32_t((c & 0x1F) << 6 | (b(1) & 0x3F));
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = char32_t((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = char32_t((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F));
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Close to Go's unicode.IsPrint: controls, separators other than the ASCII space, format
// characters, private use and non-characters are not printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of a plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r = 0;
    std::size_t n = decodeRune(text, r);
    // Only one byte is consumed, so decoding restarts at the next one and a truncated sequence is
    // escaped byte by byte.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, n);
    text.remove_prefix(n);
    // Each continue resumes the outer loop, so these characters skip the printability test below;
    // only the default case reaches it.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrint(r)) {
      out += raw;
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

}  // namespace norvan::gofmt
