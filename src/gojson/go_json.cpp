/*
 * Builds Go-style error texts and value renderings, and decodes the integers and string lists that
 * the field tables of members.h hand over. GoValue walks a document through appendGoValue, which
 * appends to one string and passes the number style and the redaction choice down to every level,
 * so its stack use grows with the nesting. The decoders report a mismatch through
 * FieldUnmarshalError, with the kind of the value that did not fit.
 */
#include "gojson/go_json.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "gojson/members.h"
#include "logger/logger.h"

namespace norvan::gojson {

Error UnmarshalError(std::string_view value, std::string_view goType) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", value, goType));
}

Error FieldUnmarshalError(std::string_view value, std::string_view record, std::string_view field,
                          std::string_view goType) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, record,
                           field, goType));
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts keep bytes above 0x7f from turning negative, for which tolower is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string DumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Integers stay exact unless wireNumbers sends them through a double, where 9007199254740993
// becomes 9007199254740992. Unsigned values have their own branch because those beyond int64 would
// come out negative.
void appendNumber(std::string& out, const Json& j, bool wireNumbers) {
  if (j.is_number_float() || wireNumbers) {
    out += gofmt::FormatFloat(j.get<double>());
  } else if (j.is_number_unsigned()) {
    out += std::to_string(j.get<uint64_t>());
  } else {
    out += std::to_string(j.get<int64_t>());
  }
}

void appendGoValue(std::string& out, const Json& j, bool wireNumbers, bool redact) {
  switch (j.type()) {
    case Json::value_t::null: out += "<nil>"; return;
    case Json::value_t::string: out += j.get_ref<const std::string&>(); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: appendNumber(out, j, wireNumbers); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        appendGoValue(out, e, wireNumbers, redact);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Go prints maps sorted by key, whatever order they arrived in.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(j.size());
      // Only pointers into j are sorted, so the document keeps its own order and no value is
      // copied.
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : members) {
        if (!first) out += ' ';
        first = false;
        out += *k;
        out += ':';
        // The key alone decides, and its whole value is replaced, nested objects and arrays
        // included. Other values are entered with redact still set, so keys deeper down are
        // checked too.
        if (redact && logger::IsSensitiveKey(*k)) {
          out += logger::kRedacted;
        } else {
          appendGoValue(out, *v, wireNumbers, redact);
        }
      }
      out += ']';
      return;
    }
    default: out += "<invalid>"; return;
  }
}

}  // namespace

std::string GoValue(const Json& j, bool wireNumbers, bool redact) {
  std::string out;
  appendGoValue(out, j, wireNumbers, redact);
  return out;
}

namespace detail {

Result<int64_t> DecodeInt(const Json& v, std::string_view record, std::string_view key) {
  // nlohmann's is_number_integer is also true for unsigned values, which its parser makes of
  // non-negative integers. So -5 returns here, while 5 goes through the range check below, where
  // 9223372036854775807 still fits and 9223372036854775808 fails. A float is refused even when
  // whole, such as 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return Fail(FieldUnmarshalError(Kind(v, /*withNumber=*/true), record, key, "int"));
}

// A value that is not an array leaves out untouched, but a wrong item does not stop the rest:
// ["a", 1, null] fills out with "a", "" and "", then returns the error for the 1.
Status DecodeStrings(const Json& v, std::vector<std::string>& out, std::string_view record, std::string_view key) {
  if (!v.is_array()) return Fail(FieldUnmarshalError(Kind(v), record, key, "[]string"));
  std::vector<std::string> items;
  items.reserve(v.size());
  std::optional<Error> first;
  for (const auto& item : v) {
    if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      items.emplace_back();
      if (!item.is_null() && !first) first = FieldUnmarshalError(Kind(item), record, key, "string");
    }
  }
  out = std::move(items);
  if (first) return Fail(*first);
  return {};
}

}  // namespace detail

}  // namespace norvan::gojson
