/*
 * Turns JSON text into an ordered tree, or into a one-line error whose offsets count from 0. The
 * depth check runs before the parser sees the text, and the library's own exceptions are caught
 * here and returned as failed results.
 */
#include "daemon/go_json.h"

#include <fmt/format.h>

#include "base/json_depth.h"

namespace norvan::daemon {

std::string GoJsonKind(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::null: return "null";
    // Signed, unsigned and floating-point values are separate types in the library but one kind in
    // the messages.
    default: return "number";
  }
}

Result<nlohmann::ordered_json> ParseJSON(const std::string& text) {
  if (auto st = CheckJsonDepth(text); !st) return Fail(st.error());
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // nlohmann counts bytes from 1 and points past the end when the input ran out.
    if (e.byte == 0 || e.byte > text.size()) return Fail("unexpected end of JSON input");
    // For {"a":x} the parser stops at byte 6, so text[5] is the x and the message says offset 5.
    auto c = static_cast<unsigned char>(text[e.byte - 1]);
    std::string shown = (c >= 0x20 && c < 0x7f) ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("'\\x{:02x}'", c);
    return Failf("invalid character {} at offset {}", shown, e.byte - 1);
  } catch (const nlohmann::ordered_json::out_of_range& e) {
    // A number beyond a double's range; nlohmann says "number overflow parsing '<text>'".
    std::string_view what = e.what();
    // Takes what lies between the first and last quote; with fewer than two quotes the number
    // stays empty.
    auto open = what.find('\'');
    auto close = what.rfind('\'');
    std::string number = open != std::string_view::npos && close > open ? std::string(what.substr(open + 1, close - open - 1)) : "";
    return Failf("number {} out of range", number);
  } catch (const nlohmann::ordered_json::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
}

}  // namespace norvan::daemon
