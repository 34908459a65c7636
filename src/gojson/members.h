// Decoding a JSON object into a record through a table of its fields, the way Go's decoder
// fills a struct, for the texts that people and scripts write (the daemon's configuration
// file, the local API's request bodies): a member names the field of the same key, else one
// whose key is equal without regard to case; unknown members are ignored; null empties
// lists and maps and leaves texts, numbers and booleans as they are; every member is decoded
// and the first type error is returned at the end.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "gojson/go_json.h"

namespace norvan::gojson {

template <class Record>
struct MemberField {
  // The field types a table may name; an unordered nlohmann::json field is a Go map
  // (map[string]interface {}), null or an object of any values.
  using Pointer = std::variant<std::string Record::*, int64_t Record::*, bool Record::*,
                               std::vector<std::string> Record::*,
                               std::optional<std::vector<std::string>> Record::*, nlohmann::json Record::*>;
  std::string_view key;
  Pointer field;
};

namespace detail {

// The value of `v` as an int, or the error naming `record`.`key`.
Result<int64_t> DecodeInt(const Json& v, std::string_view record, std::string_view key);
// The texts of an array; null items become "" as Go leaves them.
Status DecodeStrings(const Json& v, std::vector<std::string>& out, std::string_view record, std::string_view key);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record>
const MemberField<Record>* MatchField(std::span<const MemberField<Record>> fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (EqualFold(f.key, key)) return &f;
  return nullptr;
}

template <class Record>
Status DecodeMember(const MemberField<Record>& f, const Json& v, std::string_view record, Record& out) {
  return std::visit(
      [&](auto member) -> Status {
        auto& field = out.*member;
        using T = std::remove_cvref_t<decltype(field)>;
        if (v.is_null()) {
          if constexpr (std::is_same_v<T, nlohmann::json>) field = nullptr;
          else if constexpr (!std::is_same_v<T, std::string> && !std::is_arithmetic_v<T>) field = T{};
          return {};
        }
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return Fail(FieldUnmarshalError(Kind(v), record, f.key, "string"));
          field = v.template get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return Fail(FieldUnmarshalError(Kind(v), record, f.key, "bool"));
          field = v.template get<bool>();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto n = DecodeInt(v, record, f.key);
          if (!n) return Fail(n.error());
          field = *n;
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          if (!v.is_object()) return Fail(FieldUnmarshalError(Kind(v), record, f.key, "map[string]interface {}"));
          field = nlohmann::json(v);
        } else if constexpr (IsOptional<T>::value) {
          std::vector<std::string> items;
          auto st = DecodeStrings(v, items, record, f.key);
          field = std::move(items);
          return st;
        } else {
          return DecodeStrings(v, field, record, f.key);
        }
        return {};
      },
      f.field);
}

}  // namespace detail

// Decodes `doc` into `out` through `fields`; `record` names the record in member errors
// ("Go struct field <record>.<key>"). null decodes to nothing; a value that is not an
// object fails with "json: cannot unmarshal <kind> into Go value of type <goType>".
template <class Record>
Status DecodeObject(const Json& doc, std::string_view goType, std::string_view record,
                    std::span<const MemberField<Record>> fields, Record& out) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail(UnmarshalError(Kind(doc), goType));
  std::optional<Error> first;
  for (const auto& [key, value] : doc.items()) {
    const MemberField<Record>* f = detail::MatchField(fields, key);
    if (f == nullptr) continue;
    auto st = detail::DecodeMember(*f, value, record, out);
    if (!st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return {};
}

}  // namespace norvan::gojson
