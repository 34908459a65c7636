#include "websocket/codec.h"

#include <algorithm>
#include <vector>

#include "base/json_depth.h"
#include "logger/logger.h"

namespace norvan::websocket {

std::string DumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The parser's DOM builder with its error hook replaced, so that hostile input costs no
// exception and still yields the parser's message.
struct Builder : nlohmann::detail::json_sax_dom_parser<Json> {
  explicit Builder(Json& j) : json_sax_dom_parser(j, /*allow_exceptions=*/false) {}
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message = ex.what();
    return false;
  }
  std::string message;
};

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // Printing, decoding and rendering values recurse: hostile nesting is refused first.
  if (auto st = CheckJsonDepth(text); !st) return Fail(st.error());
  Json j;
  Builder builder(j);
  if (!Json::sax_parse(text, &builder)) return Fail(builder.message.empty() ? "invalid JSON" : builder.message);
  return j;
}

namespace codec {

std::string DescribeValue(const Json& j, bool withNumber) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return withNumber ? "number " + j.dump() : "number";
    default: return "value";
  }
}

Error UnmarshalError(const Json& j, bool withNumber, const Location* at, const std::string& type) {
  std::string value = DescribeValue(j, withNumber);
  if (at == nullptr || at->path.empty()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type));
  }
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value,
                           at->record, at->path, type));
}

}  // namespace codec

namespace {

void appendGoValue(std::string& out, const Json& j, bool wireNumbers, bool redact) {
  switch (j.type()) {
    case Json::value_t::null: out += "<nil>"; return;
    case Json::value_t::string: out += j.get_ref<const std::string&>(); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
      out += wireNumbers ? gofmt::FormatFloat(static_cast<double>(j.get<int64_t>()))
                         : std::to_string(j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += wireNumbers ? gofmt::FormatFloat(static_cast<double>(j.get<uint64_t>()))
                         : std::to_string(j.get<uint64_t>());
      return;
    case Json::value_t::number_float: out += gofmt::FormatFloat(j.get<double>()); return;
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
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : members) {
        if (!first) out += ' ';
        first = false;
        out += *k;
        out += ':';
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

}  // namespace norvan::websocket
