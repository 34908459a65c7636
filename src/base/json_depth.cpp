/*
 * Counts open brackets in a single loop instead of parsing, so the check itself never recurses.
 */
#include "base/json_depth.h"

namespace norvan {

bool JsonNestingExceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned counter.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

Status CheckJsonDepth(std::string_view text, std::size_t limit) {
  if (JsonNestingExceeds(text, limit)) return Failf("JSON nesting deeper than {} levels", limit);
  return {};
}

}  // namespace norvan
