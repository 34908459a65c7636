/*
 * Binds flag names to caller-owned variables, then walks an argument list and writes each value
 * through the stored pointer. The binding methods fill formal_; Parse looks names up there, hands
 * the text to set for conversion and leaves the unconsumed arguments in rest_. Names that were set
 * successfully go into actual_, which IsSet reads. Bind the flags, then mask defaults, then call
 * Parse, and keep the bound variables alive until it returns.
 */
#include "base/flag_set.h"

#include <cstdio>
#include <limits>
#include <unistd.h>

#include "base/gofmt.h"

namespace norvan {

std::optional<bool> ParseGoBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must separate digits (a base prefix counts as a digit), as in Go literals.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a
  // digit after it, so 1_000 and 0x_f pass while _1, 1__0 and 1_ fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseGoInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view unsignedText = s;
  if (s.empty()) return Fail("parse error");
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare 0x therefore falls through to octal,
    // where x counts as 33 and is refused as a digit, while a lone 0 leaves nothing to scan and
    // yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t limit = negative ? kMax + 1 : kMax;
  uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = uint64_t(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z') d = uint64_t(lower(c) - 'a' + 10);
    else return Fail("parse error");
    if (d >= base) return Fail("parse error");
    // Testing before multiplying keeps v * base + d within limit, so the unsigned arithmetic
    // cannot wrap. With v at 922337203685477580 in base 10, a final 7 fits either sign, while a
    // final 8 fits only after a minus.
    if (v > (limit - d) / base) return Fail("value out of range");
    v = v * base + d;
  }
  if (underscores && !underscoreOK(unsignedText)) return Fail("parse error");
  // The lowest int64_t has no positive counterpart, so it is returned directly instead of being
  // negated.
  if (negative) return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

FlagSet::FlagSet(std::string name, Output output) : name_(std::move(name)), output_(std::move(output)) {
  if (!output_) {
    output_ = [](std::string_view s) {
      // Flushing stdout first keeps text already printed ahead of this message, since write
      // bypasses stdio buffering.
      std::fflush(stdout);
      (void)!::write(STDERR_FILENO, s.data(), s.size());
    };
  }
}

void FlagSet::String(std::string* target, std::string name, std::string usage) {
  formal_[std::move(name)] = Flag{Kind::String, target, std::move(usage), *target};
}

void FlagSet::Int(int64_t* target, std::string name, std::string usage) {
  formal_[std::move(name)] = Flag{Kind::Int, target, std::move(usage), std::to_string(*target)};
}

void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  formal_[std::move(name)] = Flag{Kind::Bool, target, std::move(usage), *target ? "true" : "false"};
}

void FlagSet::MaskDefault(const std::string& name, std::string shown) {
  auto it = formal_.find(name);
  // Unknown names are ignored, and an empty default stays empty so that Defaults still omits it
  // for a string flag.
  if (it != formal_.end() && !it->second.defValue.empty()) it->second.defValue = std::move(shown);
}

Error FlagSet::fail(std::string text) {
  output_(text + "\n");
  output_(Usage());
  return Error(std::move(text));
}

Status FlagSet::set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Int: {
      auto v = ParseGoInt(value);
      if (!v) {
        return std::unexpected(fail(fmt::format("invalid value {} for flag -{}: {}", gofmt::Quote(value), name,
                                                v.error().message())));
      }
      *static_cast<int64_t*>(f.target) = *v;
      break;
    }
    case Kind::Bool: {
      auto v = ParseGoBool(value);
      if (!v) {
        return std::unexpected(
            fail(fmt::format("invalid boolean value {} for -{}: parse error", gofmt::Quote(value), name)));
      }
      *static_cast<bool*>(f.target) = *v;
      break;
    }
  }
  // Reached only after a successful conversion, so a refused value neither changes the variable
  // nor marks the flag as given.
  actual_[name] = true;
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // Runs on each way out so that rest_ starts at the current i. A syntax error leaves the
  // offending argument in rest_; the later errors come after ++i and leave it out.
  auto finish = [&] {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return std::unexpected(fail("bad flag syntax: " + s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first = splits, so -a=b=c gives a the value b=c, and -a= gives it an explicit empty
    // value.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      finish();
      // Applies only when no flag of that name is bound. Help is not a mistake, so it prints the
      // usage without the error line that fail would add.
      if (name == "help" || name == "h") {
        output_(Usage());
        return Fail("flag: help requested");
      }
      return std::unexpected(fail("flag provided but not defined: -" + name));
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A bool never takes the following argument: in -v false, the word false is left over and
      // ends parsing. Other kinds take it whatever it looks like, so -n -5 assigns -5.
      if (auto st = set(name, f, hasValue ? value : "true"); !st) {
        finish();
        return st;
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      finish();
      return std::unexpected(fail("flag needs an argument: -" + name));
    }
    if (auto st = set(name, f, value); !st) {
      finish();
      return st;
    }
  }
  finish();
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    std::string_view type = f.kind == Kind::String ? "string" : f.kind == Kind::Int ? "int" : "";
    if (!type.empty()) {
      line += ' ';
      line += type;
    }
    // Four characters or fewer means a one-letter bool such as -v, whose help fits on the same
    // line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    bool zero = f.kind == Kind::String ? f.defValue.empty()
                : f.kind == Kind::Int  ? f.defValue == "0"
                                       : f.defValue == "false";
    if (!zero) {
      line += f.kind == Kind::String ? fmt::format(" (default {})", gofmt::Quote(f.defValue))
                                     : fmt::format(" (default {})", f.defValue);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace norvan
