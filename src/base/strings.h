// Small text helpers with Go's semantics where the system's texts rely on them.
#pragma once

#include <string_view>

namespace norvan {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r), like Go's
// strings.TrimSpace on ASCII input.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace norvan
