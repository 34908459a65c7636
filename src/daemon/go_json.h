// Error texts for JSON files in the words of Go's decoder, so that messages about the
// daemon's files read the same whichever build wrote them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace norvan::daemon {

// "string", "number", "bool", "array", "object" or "null".
std::string GoJsonKind(const nlohmann::ordered_json& v);

// Parses `text`; a syntax error reads "unexpected end of JSON input" or "invalid character
// 'x' at offset N".
Result<nlohmann::ordered_json> ParseJSON(const std::string& text);

}  // namespace norvan::daemon
