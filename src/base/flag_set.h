// Command-line flags with the semantics of Go's flag package, so that the daemon's flags
// read and fail the way its users and scripts expect: one or two leading dashes, "-name value"
// or "-name=value", bool flags alone mean true (or "=true"/"=false"), parsing stops at the
// first non-flag argument or after "--". Errors are returned (never exit) after the error line
// and the usage text ("Usage of <name>:" and every flag with its help and default) are
// written to the output. -h and -help, unless defined, print the usage and return
// "flag: help requested".
//
// Flags write straight into the variables they are bound to; a flag's default (as shown in
// the usage text) is the variable's value when it is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvan {

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // Output defaults to standard error.
  explicit FlagSet(std::string name, Output output = {});

  void String(std::string* target, std::string name, std::string usage);
  void Int(int64_t* target, std::string name, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);

  // Shows the default of a bound flag as `shown` in the usage text (for values that must not
  // be printed, such as secrets).
  void MaskDefault(const std::string& name, std::string shown);

  Status Parse(const std::vector<std::string>& args);
  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const { return actual_.contains(name); }

  // "Usage of <name>:\n" followed by the flag lines.
  std::string Usage() const;
  std::string Defaults() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string defValue;
  };
  Status set(const std::string& name, Flag& f, const std::string& value);
  Error fail(std::string text);

  std::string name_;
  Output output_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> ParseGoBool(std::string_view s);
// Go's strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b prefixes, a leading 0 for octal,
// underscores between digits after a prefix. Errors "parse error" and "value out of range".
Result<int64_t> ParseGoInt(std::string_view s);

}  // namespace norvan
