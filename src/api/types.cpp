#include "api/types.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <span>

#include "base/gofmt.h"
#include "base/json_depth.h"
#include "logger/ring.h"

namespace norvan::api {
namespace {

using nlohmann::ordered_json;

// ---- Status document ----------------------------------------------------------------

int64_t nanos(Duration d) { return d.count(); }

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8SequenceLength(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
    ++i;
  }
  out += '"';
}

void appendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

void appendPeer(std::string& out, const PeerStatus& p) {
  fmt::format_to(std::back_inserter(out), R"({{"siteId":{},"name":)", p.SiteID);
  appendString(out, p.Name);
  out += R"(,"connected":)";
  appendBool(out, p.Connected);
  fmt::format_to(std::back_inserter(out), R"(,"rtt":{},"lastSeen":")", nanos(p.RTT));
  out += FormatTime(p.LastSeen);
  out += '"';
  if (!p.Endpoint.empty()) {
    out += R"(,"endpoint":)";
    appendString(out, p.Endpoint);
  }
  out += R"(,"isRelay":)";
  appendBool(out, p.IsRelay);
  out += R"(,"isLocal":)";
  appendBool(out, p.IsLocal);
  if (!p.PeerIP.empty()) {
    out += R"(,"peerAddress":)";
    appendString(out, p.PeerIP);
  }
  out += R"(,"holepunchConnected":)";
  appendBool(out, p.HolepunchConnected);
  out += '}';
}

// ---- Lenient request decoding -----------------------------------------------------------

// Collects the first JSON value of a body into a document and remembers where a syntax
// error happened, so that the error can be told in the words clients know.
struct FirstValueParser : nlohmann::detail::json_sax_dom_parser<ordered_json> {
  using Base = nlohmann::detail::json_sax_dom_parser<ordered_json>;
  explicit FirstValueParser(ordered_json& out) : Base(out, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& ex) {
    failed = true;
    errorByte = position;
    token = lastToken;
    what = ex.what();
    return false;
  }

  bool failed = false;
  std::size_t errorByte = 0;  // 1-based index of the byte that broke the syntax
  std::string token;  // the token read so far when the error happened
  std::string what;
};

// 'x', or the escaped form for bytes that are not printable.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = gofmt::Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Where in the grammar the parser was, in the phrases clients know.
std::string syntaxContext(const std::string& what, const std::string& token) {
  if (what.find("invalid literal") != std::string::npos && token.size() >= 2) {
    for (std::string_view literal : {"true", "false", "null"}) {
      if (token[0] == literal[0] && token.size() <= literal.size()) {
        return fmt::format("in literal {} (expecting {})", literal,
                           quoteChar(static_cast<unsigned char>(literal[token.size() - 1])));
      }
    }
  }
  if (what.find("invalid string") != std::string::npos) return "in string literal";
  if (what.find("invalid number") != std::string::npos) return "in numeric literal";
  if (what.find("while parsing object key") != std::string::npos)
    return "looking for beginning of object key string";
  if (what.find("while parsing object separator") != std::string::npos) return "after object key";
  if (what.find("while parsing object") != std::string::npos)
    return "after object key:value pair";
  if (what.find("while parsing array") != std::string::npos) return "after array element";
  return "looking for beginning of value";
}

Result<ordered_json> parseFirstValue(std::string_view body) {
  // Decoding, logging and the tunnel client's conversions recurse through the document.
  if (auto st = CheckJsonDepth(body); !st) return Fail(st.error());
  ordered_json doc;
  FirstValueParser sax(doc);
  ordered_json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
  if (!sax.failed) return doc;
  bool onlySpace = std::all_of(body.begin(), body.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  if (onlySpace) return Fail(ErrEOF());
  if (sax.errorByte == 0 || sax.errorByte > body.size()) return Fail("unexpected EOF");
  unsigned char bad = static_cast<unsigned char>(body[sax.errorByte - 1]);
  return Failf("invalid character {} {}", quoteChar(bad), syntaxContext(sax.what, sax.token));
}

std::string_view kindName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::null: return "null";
    default: return "number";
  }
}

enum class Kind { String, Int, Bool, StringList, Object };

struct Field {
  std::string_view key;
  Kind kind;
  void* target;
};

std::string_view goTypeName(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Int: return "int";
    case Kind::Bool: return "bool";
    case Kind::StringList: return "[]string";
    case Kind::Object: return "map[string]interface {}";
  }
  return "";
}

Error fieldTypeError(std::string_view value, std::string_view record, std::string_view key,
                     std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                           value, record, key, type));
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The field a member names: the exact key first, else a key equal without regard to case.
const Field* matchField(std::span<const Field> fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (equalFold(f.key, key)) return &f;
  return nullptr;
}

Status assignInt(const Field& f, const ordered_json& v, std::string_view record) {
  auto* out = static_cast<int64_t*>(f.target);
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  std::string value = v.is_number() ? "number " + v.dump() : std::string(kindName(v));
  return Fail(fieldTypeError(value, record, f.key, "int"));
}

Status assignStringList(const Field& f, const ordered_json& v, std::string_view record) {
  auto* out = static_cast<std::vector<std::string>*>(f.target);
  if (!v.is_array()) return Fail(fieldTypeError(kindName(v), record, f.key, "[]string"));
  std::vector<std::string> items;
  std::optional<Error> first;
  for (const auto& item : v) {
    if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      items.emplace_back();
      if (!item.is_null() && !first) first = fieldTypeError(kindName(item), record, f.key, "string");
    }
  }
  *out = std::move(items);
  if (first) return Fail(*first);
  return {};
}

// Decodes one member into its field. null leaves texts, numbers and booleans as they are
// and empties lists and maps.
Status assign(const Field& f, const ordered_json& v, std::string_view record) {
  if (v.is_null()) {
    if (f.kind == Kind::StringList) static_cast<std::vector<std::string>*>(f.target)->clear();
    if (f.kind == Kind::Object) *static_cast<nlohmann::json*>(f.target) = nullptr;
    return {};
  }
  switch (f.kind) {
    case Kind::String:
      if (!v.is_string()) break;
      *static_cast<std::string*>(f.target) = v.get<std::string>();
      return {};
    case Kind::Bool:
      if (!v.is_boolean()) break;
      *static_cast<bool*>(f.target) = v.get<bool>();
      return {};
    case Kind::Int:
      return assignInt(f, v, record);
    case Kind::StringList:
      return assignStringList(f, v, record);
    case Kind::Object:
      if (!v.is_object()) break;
      *static_cast<nlohmann::json*>(f.target) = nlohmann::json(v);
      return {};
  }
  return Fail(fieldTypeError(kindName(v), record, f.key, goTypeName(f.kind)));
}

// Decodes the first JSON value of `body` into the fields of the record named `record`.
// Every member is decoded; the first type error is returned at the end.
Status decodeRecord(std::string_view body, std::string_view record, std::span<const Field> fields) {
  auto doc = parseFirstValue(body);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type api.{}", kindName(*doc), record);
  }
  std::optional<Error> first;
  for (const auto& [key, value] : doc->items()) {
    const Field* f = matchField(fields, key);
    if (f == nullptr) continue;
    auto st = assign(*f, value, record);
    if (!st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return {};
}

std::string formatMap(const nlohmann::json& m) {
  return m.is_null() ? "map[]" : FormatJSONValue(m);
}

}  // namespace

std::string FormatTime(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return logger::FormatRFC3339Nano(t);
}

void to_json(ordered_json& j, const PeerStatus& p) {
  j = ordered_json::object();
  j["siteId"] = p.SiteID;
  j["name"] = p.Name;
  j["connected"] = p.Connected;
  j["rtt"] = nanos(p.RTT);
  j["lastSeen"] = FormatTime(p.LastSeen);
  if (!p.Endpoint.empty()) j["endpoint"] = p.Endpoint;
  j["isRelay"] = p.IsRelay;
  j["isLocal"] = p.IsLocal;
  if (!p.PeerIP.empty()) j["peerAddress"] = p.PeerIP;
  j["holepunchConnected"] = p.HolepunchConnected;
}

void to_json(ordered_json& j, const ExitNodeStatus& e) {
  j = ordered_json::object();
  j["connected"] = e.Connected;
  j["rtt"] = nanos(e.RTT);
  j["lastSeen"] = FormatTime(e.LastSeen);
  if (!e.Endpoint.empty()) j["endpoint"] = e.Endpoint;
}

void to_json(ordered_json& j, const ClientError& e) {
  j = ordered_json::object();
  j["code"] = e.Code;
  j["message"] = e.Message;
  if (e.Terminal) j["terminal"] = true;
}

void to_json(ordered_json& j, const StatusResponse& s) {
  j = ordered_json::object();
  j["connected"] = s.Connected;
  j["registered"] = s.Registered;
  j["terminated"] = s.Terminated;
  if (s.ClientError) j["error"] = *s.ClientError;
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Agent.empty()) j["agent"] = s.Agent;
  if (!s.PeerStatuses.empty()) {
    // Keys in the order of their texts ("10" before "9"), as map keys are written.
    std::vector<std::pair<std::string, const PeerStatus*>> peers;
    peers.reserve(s.PeerStatuses.size());
    for (const auto& [id, p] : s.PeerStatuses) peers.emplace_back(std::to_string(id), &p);
    std::sort(peers.begin(), peers.end());
    ordered_json& out = j["peers"] = ordered_json::object();
    for (const auto& [key, p] : peers) out[key] = *p;
  }
  j["networkSettings"] = s.NetworkSettings;
  if (s.ExitNodeStatus) j["exitNode"] = *s.ExitNodeStatus;
  j["txBytes"] = s.TxBytes;
  j["rxBytes"] = s.RxBytes;
}

std::string EncodeStatus(const StatusResponse& s) {
  std::string out = EncodeStatusHead(s);
  AppendStatusCounters(out, s.TxBytes, s.RxBytes);
  return out;
}

void AppendStatusCounters(std::string& out, uint64_t txBytes, uint64_t rxBytes) {
  fmt::format_to(std::back_inserter(out), R"(,"txBytes":{},"rxBytes":{}}})", txBytes, rxBytes);
}

std::string EncodeStatusHead(const StatusResponse& s) {
  // Written directly rather than through a document: this is the answer the desktop polls
  // every second, and building a document costs several times the writing. The output is
  // the same as the to_json forms above give.
  std::string out;
  out.reserve(256 + s.PeerStatuses.size() * 256);
  out += R"({"connected":)";
  appendBool(out, s.Connected);
  out += R"(,"registered":)";
  appendBool(out, s.Registered);
  out += R"(,"terminated":)";
  appendBool(out, s.Terminated);
  if (s.ClientError) {
    out += R"(,"error":{"code":)";
    appendString(out, s.ClientError->Code);
    out += R"(,"message":)";
    appendString(out, s.ClientError->Message);
    if (s.ClientError->Terminal) out += R"(,"terminal":true)";
    out += '}';
  }
  if (!s.Version.empty()) {
    out += R"(,"version":)";
    appendString(out, s.Version);
  }
  if (!s.Agent.empty()) {
    out += R"(,"agent":)";
    appendString(out, s.Agent);
  }
  if (!s.PeerStatuses.empty()) {
    std::vector<std::pair<std::string, const PeerStatus*>> peers;
    peers.reserve(s.PeerStatuses.size());
    for (const auto& [id, p] : s.PeerStatuses) peers.emplace_back(std::to_string(id), &p);
    std::sort(peers.begin(), peers.end());
    out += R"(,"peers":{)";
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (i > 0) out += ',';
      appendString(out, peers[i].first);
      out += ':';
      appendPeer(out, *peers[i].second);
    }
    out += '}';
  }
  out += R"(,"networkSettings":)";
  ordered_json settings = s.NetworkSettings;
  out += settings.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (s.ExitNodeStatus) {
    out += R"(,"exitNode":{"connected":)";
    appendBool(out, s.ExitNodeStatus->Connected);
    fmt::format_to(std::back_inserter(out), R"(,"rtt":{},"lastSeen":")", nanos(s.ExitNodeStatus->RTT));
    out += FormatTime(s.ExitNodeStatus->LastSeen);
    out += '"';
    if (!s.ExitNodeStatus->Endpoint.empty()) {
      out += R"(,"endpoint":)";
      appendString(out, s.ExitNodeStatus->Endpoint);
    }
    out += '}';
  }
  return out;
}

Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body) {
  ConnectionRequest r;
  const Field fields[] = {
      {"id", Kind::String, &r.ID},
      {"secret", Kind::String, &r.Secret},
      {"endpoint", Kind::String, &r.Endpoint},
      {"userToken", Kind::String, &r.UserToken},
      {"mtu", Kind::Int, &r.MTU},
      {"dns", Kind::String, &r.DNS},
      {"dnsProxyIP", Kind::String, &r.DNSProxyIP},
      {"upstreamDNS", Kind::StringList, &r.UpstreamDNS},
      {"interfaceName", Kind::String, &r.InterfaceName},
      {"holepunch", Kind::Bool, &r.Holepunch},
      {"forceRelay", Kind::Bool, &r.ForceRelay},
      {"pingInterval", Kind::String, &r.PingInterval},
      {"pingTimeout", Kind::String, &r.PingTimeout},
      {"matchDomains", Kind::StringList, &r.MatchDomains},
      {"fingerprint", Kind::Object, &r.Fingerprint},
      {"postures", Kind::Object, &r.Postures},
  };
  auto st = decodeRecord(body, "ConnectionRequest", fields);
  if (!st) return Fail(st.error());
  return r;
}

Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body) {
  MetadataChangeRequest r;
  const Field fields[] = {
      {"fingerprint", Kind::Object, &r.Fingerprint},
      {"postures", Kind::Object, &r.Postures},
  };
  auto st = decodeRecord(body, "MetadataChangeRequest", fields);
  if (!st) return Fail(st.error());
  return r;
}

Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body) {
  PowerModeRequest r;
  const Field fields[] = {{"mode", Kind::String, &r.Mode}};
  auto st = decodeRecord(body, "PowerModeRequest", fields);
  if (!st) return Fail(st.error());
  return r;
}

Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body) {
  JITConnectionRequest r;
  const Field fields[] = {
      {"site", Kind::String, &r.Site},
      {"resource", Kind::String, &r.Resource},
  };
  auto st = decodeRecord(body, "JITConnectionRequest", fields);
  if (!st) return Fail(st.error());
  return r;
}

Result<UserTokenRequest> DecodeUserTokenRequest(std::string_view body) {
  UserTokenRequest r;
  const Field fields[] = {{"userToken", Kind::String, &r.UserToken}};
  auto st = decodeRecord(body, "UserTokenRequest", fields);
  if (!st) return Fail(st.error());
  return r;
}

std::string FormatJSONValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return gofmt::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatJSONValue(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {  // keys in text order
        if (!first) out += ' ';
        first = false;
        out += key + ":" + FormatJSONValue(item);
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

std::string FormatMetadataChangeRequest(const MetadataChangeRequest& r) {
  return "{" + formatMap(r.Fingerprint) + " " + formatMap(r.Postures) + "}";
}

}  // namespace norvan::api
