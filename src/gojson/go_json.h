// JSON in the words of Go's encoding/json, which the control server, the desktop and the
// operators' tooling read: the kind names and texts of decoding errors, member matching,
// and the %v rendering of decoded values that log lines and reports print. The control
// channel's codec, the local API's request decoding and the daemon's files all take their
// texts from here, so one wording holds everywhere.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace norvan::gojson {

// Member order matters on the wire and in files, so documents keep insertion order.
using Json = nlohmann::ordered_json;

// The kind a decoding error names: "string", "bool", "array", "object", "null" or
// "number"; with `withNumber` a number carries its text ("number 1.5"), as Go says of a
// number that does not fit the field.
template <class BasicJson>
std::string Kind(const BasicJson& v, bool withNumber = false) {
  switch (v.type()) {
    case BasicJson::value_t::string: return "string";
    case BasicJson::value_t::boolean: return "bool";
    case BasicJson::value_t::array: return "array";
    case BasicJson::value_t::object: return "object";
    case BasicJson::value_t::null: return "null";
    case BasicJson::value_t::number_integer:
    case BasicJson::value_t::number_unsigned:
    case BasicJson::value_t::number_float: return withNumber ? "number " + v.dump() : "number";
    default: return "value";
  }
}

// "json: cannot unmarshal <value> into Go value of type <goType>".
Error UnmarshalError(std::string_view value, std::string_view goType);

// "json: cannot unmarshal <value> into Go struct field <record>.<field> of type <goType>".
Error FieldUnmarshalError(std::string_view value, std::string_view record, std::string_view field,
                          std::string_view goType);

// ASCII case-insensitive equality, as Go's decoder matches member names to fields.
bool EqualFold(std::string_view a, std::string_view b);

// The text Go's %v prints for a decoded JSON value: maps as "map[k:v ...]" sorted by key,
// arrays as "[a b]", null as "<nil>", strings bare. With wireNumbers every number prints as
// a float64 would ("1.7e+09"), as values decoded from the wire do; otherwise integers print
// as integers. With redact, members whose names suggest a secret print as ***REDACTED***.
std::string GoValue(const Json& j, bool wireNumbers = false, bool redact = false);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string DumpJson(const Json& j);

// The three ways JSON text from outside is parsed. Each refuses text nested deeper than
// kMaxJsonDepth (base/json_depth.h) first, since every consumer of a value recurses
// through it; none throws.
//
// Control channel payloads: the whole text is one value; the error is the parser's text.
Result<Json> ParseJson(std::string_view text);
// The daemon's own files: the whole text is one value; a syntax error reads "unexpected
// end of JSON input" or "invalid character 'x' at offset N".
Result<Json> ParseFile(std::string_view text);
// Request bodies of the local API: the first value of the body counts, as Go's stream
// decoder reads it, and a syntax error is told in its words ("unexpected EOF", "invalid
// character 'x' looking for beginning of value", "EOF" for an empty body).
Result<Json> ParseFirstValue(std::string_view body);

}  // namespace norvan::gojson
