// Text renderings that our log lines, errors and reports share with the control server's
// and the operators' tooling: durations ("1m30s"), lists ("[a b]"), quoted text (%q style)
// and records with field names ("{Name:x Port:53}").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace norvan::gofmt {

// "0s", "500ms", "1.5s", "1m30s", "10m0s", "2h0m0s", "1.2µs", "-3s".
std::string FormatDuration(Duration d);

// Parses "3s", "1.5s", "1m30s", "300ms", "-2h45m", "1µs"/"1us"; units ns us µs ms s m h.
// A bare "0" is accepted. Failure text: time: invalid duration "abc".
Result<Duration> ParseDuration(std::string_view text);

// A float64 as Go's %v prints it: shortest digits, exponent form when the exponent is
// below -4 or at least 6 ("1.5", "100000", "1e+06", "1.7e+09", "1e-05", "+Inf", "NaN").
std::string FormatFloat(double v);

// Double-quoted with Go escapes: \" \\ \n \t \r \a \b \f \v, \xNN for invalid UTF-8 and
// control bytes, \uNNNN / \UNNNNNNNN for non-printable code points.
std::string Quote(std::string_view text);

// The default text form of a value (%v): text as it stands, bools as true/false, numbers
// in decimal, durations as FormatDuration, optionals as the value or <nil>, lists as
// "[a b]", maps as "map[k:v]" in key order.
inline std::string V(std::string_view s) { return std::string(s); }
inline std::string V(const std::string& s) { return s; }
inline std::string V(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string V(bool b) { return b ? "true" : "false"; }
inline std::string V(Duration d) { return FormatDuration(d); }
inline std::string V(const Error& e) { return e.message(); }
template <class T>
  requires std::is_integral_v<T>
std::string V(T n) {
  return fmt::format("{}", n);
}
template <class T>
  requires std::is_floating_point_v<T>
std::string V(T n) {
  return FormatFloat(static_cast<double>(n));
}
template <class T>
std::string V(const std::optional<T>& o) {
  return o ? V(*o) : std::string("<nil>");
}
template <class T>
std::string V(const std::vector<T>& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += V(item);
  }
  out += ']';
  return out;
}
template <class K, class T>
std::string V(const std::map<K, T>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += V(k) + ":" + V(v);
  }
  out += ']';
  return out;
}

// "[a b]" for any list of values.
template <class T>
std::string FormatList(const std::vector<T>& items) {
  return V(items);
}

// %+v of a record: GoRecord().Field("ID", 1).Field("Name", "x").Str() == "{ID:1 Name:x}".
class GoRecord {
 public:
  template <class T>
  GoRecord& Field(std::string_view name, const T& value) {
    if (out_.size() > 1) out_ += ' ';
    out_ += name;
    out_ += ':';
    out_ += V(value);
    return *this;
  }
  std::string Str() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

}  // namespace norvan::gofmt
