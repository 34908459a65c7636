// The one bound on how deeply JSON from outside the process may nest. Every consumer of a
// decoded value (conversions between document types, printing, the Go-style renderings)
// recurses through it, so a text nested deeper than the bound is refused before it is
// parsed: the stack of the thread that handles it never sees more than kMaxJsonDepth frames
// of any such walk.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace norvan {

inline constexpr std::size_t kMaxJsonDepth = 64;

// True when arrays and objects in `text` nest deeper than `limit` (brackets inside strings
// do not count). Scans the text once and stops at the first level beyond the limit; the text
// need not be valid JSON.
bool JsonNestingExceeds(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Refuses `text` with "JSON nesting deeper than 64 levels" when it nests too deeply.
Status CheckJsonDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace norvan
