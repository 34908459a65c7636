// JSON encoding and strict decoding of the control channel's records.
//
// Each record declares its members once, in a Schema specialisation (key, member, and
// whether the member is left out when empty). Encoding follows the wire rules the control
// server expects: members in declaration order, optional members omitted when empty.
// Decoding never throws: a member of the wrong JSON type, a fractional or out-of-range
// number, or a payload that is not an object yields an error whose text names the member
// ("json: cannot unmarshal string into Go struct field SiteConfig.siteId of type int"),
// and unknown members are ignored. A null member leaves the default value.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gofmt.h"
#include "gojson/go_json.h"

namespace norvan::websocket {

// The channel's documents and their texts are Go's JSON (gojson/go_json.h).
using gojson::DumpJson;
using gojson::GoValue;
using gojson::Json;
using gojson::ParseJson;

namespace codec {

template <class Rec, class M>
struct Field {
  std::string_view key;
  M Rec::*member;
  bool omitEmpty;
};

// A member that is always written.
template <class Rec, class M>
constexpr Field<Rec, M> Member(std::string_view key, M Rec::*m) {
  return {key, m, false};
}
// A member left out when it is empty (zero, false, "", an empty list or an absent value).
template <class Rec, class M>
constexpr Field<Rec, M> OmitEmpty(std::string_view key, M Rec::*m) {
  return {key, m, true};
}

// Specialise for each record: `static constexpr std::string_view name` and
// `static constexpr auto fields = std::make_tuple(Member(...), ...)`.
template <class T>
struct Schema;

template <class T>
concept Record = requires { Schema<T>::fields; };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The Go type names used in decoding errors.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, int64_t>) return "int";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Json>) return "interface {}";
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else return std::string(Schema<T>::name);
}

// Where a decoding error happened: the innermost record and the key path from the root.
struct Location {
  std::string_view record;
  std::string path;
};

// The error for a value that does not fit `type`, naming the member when there is one.
Error UnmarshalError(const Json& j, bool withNumber, const Location* at, const std::string& type);

// ---- encoding ----

template <class T>
Json Encode(const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Json>) return v.is_null();
  else if constexpr (IsVector<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value) return v->empty();
    else return false;
  } else return false;
}

template <class T>
Json Encode(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (Record<T>) {
    Json j = Json::object();
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const auto& m = v.*(f.member);
             if (f.omitEmpty && IsEmpty(m)) return;
             j[std::string(f.key)] = Encode(m);
           }()),
           ...);
        },
        Schema<T>::fields);
    return j;
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& item : v) a.push_back(Encode(item));
    return a;
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : Json(nullptr);
  } else {
    return Json(v);
  }
}

// ---- decoding ----

template <class T>
Status Decode(const Json& j, T& out, const Location* at);

template <class T>
Status DecodeNumber(const Json& j, T& out, const Location* at) {
  if (!j.is_number()) return std::unexpected(UnmarshalError(j, false, at, TypeName<T>()));
  if constexpr (std::is_same_v<T, double>) {
    out = j.get<double>();
    return {};
  } else {
    if (j.is_number_float()) return std::unexpected(UnmarshalError(j, true, at, TypeName<T>()));
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(UnmarshalError(j, true, at, TypeName<T>()));
      }
      out = static_cast<T>(u);
      return {};
    }
    int64_t s = j.get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return std::unexpected(UnmarshalError(j, true, at, TypeName<T>()));
    }
    out = static_cast<T>(s);
    return {};
  }
}

template <class T>
Status DecodeRecord(const Json& j, T& out, const Location* at) {
  if (!j.is_object()) return std::unexpected(UnmarshalError(j, false, at, TypeName<T>()));
  Status st;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (!st) return;
           auto it = j.find(std::string(f.key));
           if (it == j.end()) return;
           Location here{Schema<T>::name,
                         at && !at->path.empty() ? at->path + "." + std::string(f.key)
                                                 : std::string(f.key)};
           st = Decode(*it, out.*(f.member), &here);
         }()),
         ...);
      },
      Schema<T>::fields);
  return st;
}

template <class T>
Status Decode(const Json& j, T& out, const Location* at) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto st = Decode(j, v, at); !st) return st;
    out = std::move(v);
    return {};
  } else {
    // null leaves a plain member as it was.
    if (j.is_null()) return {};
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return std::unexpected(UnmarshalError(j, false, at, "bool"));
      out = j.get<bool>();
      return {};
    } else if constexpr (std::is_arithmetic_v<T>) {
      return DecodeNumber(j, out, at);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return std::unexpected(UnmarshalError(j, false, at, "string"));
      out = j.get<std::string>();
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return std::unexpected(UnmarshalError(j, false, at, TypeName<T>()));
      T items;
      items.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        if (auto st = Decode(e, item, at); !st) return st;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return {};
    } else {
      return DecodeRecord(j, out, at);
    }
  }
}

}  // namespace codec

// Decodes a payload into record T; errors are values (see the file comment).
template <class T>
Result<T> DecodeData(const Json& data) {
  T out{};
  if (auto st = codec::Decode(data, out, nullptr); !st) return std::unexpected(st.error());
  return out;
}

// Encodes a record (or any supported value) as its JSON payload.
template <class T>
Json EncodeData(const T& v) {
  return codec::Encode(v);
}

}  // namespace norvan::websocket
