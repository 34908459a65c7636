/*
 * Turns the status model into JSON and request bodies into records. The status has two writers
 * that must agree member for member: the to_json overloads build a document, while
 * EncodeStatusHead and AppendStatusCounters append text straight to a string, with the helpers at
 * the top doing the escaping. EncodeStatus joins those two, head first, because the head leaves
 * its object open. In the other direction, each Decode function passes a table of JSON names and
 * record members to decodeRequest, which parses and fills the record or returns the error. No
 * state is kept between calls.
 */
#include "api/types.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <span>

#include "base/gofmt.h"
#include "gojson/go_json.h"
#include "gojson/members.h"
#include "logger/ring.h"

namespace norvan::api {
namespace {

using nlohmann::ordered_json;

// ---- Status document ----------------------------------------------------------------

int64_t nanos(Duration d) { return d.count(); }

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  // The cast matters where plain char is signed: 0xE2 would otherwise compare as a negative
  // number. The caller must ensure that i is below s.size(), since the first byte is read before
  // any length check.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    // For example ED A0 80, which would be U+D800, fails because A0 is above 9F.
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    // ASCII bytes and stray continuation bytes also end here, so callers must handle ASCII
    // themselves.
    return 0;
  }
  // Must come before the reads below: a text ending in E2 82 lacks its third byte and yields 0
  // instead of reading past the end.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  // Only the second byte has narrowed bounds; the third and fourth take the full continuation
  // range.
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
    // Finds the longest stretch that needs no escaping or checking, so that ordinary text is
    // copied in one append. 0x7F counts as ordinary.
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
        // Skips one byte only, so decoding can resume at a valid character right after a bad one.
        // A cut-off E2 82 therefore becomes two U+FFFD, one per byte.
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

// Must write the same members, order and omissions as to_json for PeerStatus; a member added to
// one has to be added to the other.
void appendPeer(std::string& out, const PeerStatus& p) {
  // In format strings a doubled brace stands for one literal brace, whereas the plain appends
  // below write theirs singly.
  fmt::format_to(std::back_inserter(out), R"({{"siteId":{},"name":)", p.SiteID);
  appendString(out, p.Name);
  out += R"(,"connected":)";
  appendBool(out, p.Connected);
  fmt::format_to(std::back_inserter(out), R"(,"rtt":{},"lastSeen":")", nanos(p.RTT));
  // Appended without escaping, between quotes from the literals around it, because a timestamp has
  // no character that JSON would escape.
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

// Decodes the first JSON value of a request body into a `Record`; `record` names it in errors.
template <class Record>
Result<Record> decodeRequest(std::string_view body, std::string_view record,
                             std::span<const gojson::MemberField<Record>> fields) {
  // A failure in parsing or in decoding returns at once, so a partly filled record never reaches
  // the caller.
  auto doc = gojson::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  Record r;
  auto st = gojson::DecodeObject(*doc, fmt::format("api.{}", record), record, fields, r);
  if (!st) return Fail(st.error());
  return r;
}

// A map as Go's %v prints a decoded one: keys sorted, every number a float64.
std::string formatMap(const nlohmann::json& m) {
  // A null document prints like a nil Go map, which looks the same as an empty one.
  return m.is_null() ? "map[]" : gojson::GoValue(gojson::Json(m), /*wireNumbers=*/true);
}

}  // namespace

std::string FormatTime(WallTime t) {
  // A default-constructed time gets the text of Go's zero time, not the date the clock's own
  // starting point would give.
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return logger::FormatRFC3339Nano(t);
}

void to_json(ordered_json& j, const PeerStatus& p) {
  // Replaces whatever j held. Since ordered_json keeps insertion order, the order of the
  // assignments below is the order of the output.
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
  // Written only when true, so a reader has to take a missing member as false.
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
    // Holds pointers into s rather than copies, so the list must not outlive s.
    for (const auto& [id, p] : s.PeerStatuses) peers.emplace_back(std::to_string(id), &p);
    std::sort(peers.begin(), peers.end());
    // The reference is used up before j gets its next member: ordered_json stores members in a
    // vector, and a later insertion could move this one.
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

// Expects `out` to hold an open object with at least one member, as EncodeStatusHead leaves it:
// the text starts with a comma and ends with the closing brace. Counters 5 and 7 append
// ,"txBytes":5,"rxBytes":7} and nothing may follow inside the object.
void AppendStatusCounters(std::string& out, uint64_t txBytes, uint64_t rxBytes) {
  fmt::format_to(std::back_inserter(out), R"(,"txBytes":{},"rxBytes":{}}})", txBytes, rxBytes);
}

// Returns an unfinished document without its last brace. It never reads the counters, so a head
// stays valid for as long as only they change.
std::string EncodeStatusHead(const StatusResponse& s) {
  // Written directly rather than through a document: this is the answer the desktop polls
  // every second, and building a document costs several times the writing. The output is
  // the same as the to_json forms above give.
  std::string out;
  // An estimate to limit reallocation, not a bound: ten peers reserve 2816 bytes, and longer
  // output still grows the string.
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
    // Sorting the ids as text keeps the order equal to that of the to_json form: 10, 2, 9 rather
    // than 2, 9, 10.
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
  // Compact output with non-ASCII text left as it is. The replace handler turns invalid UTF-8 into
  // U+FFFD, as appendString does; the default handler would throw.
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
  // Binds each JSON name to the member it fills. A new member of the record needs a row here to be
  // decoded. The table is static, so the span handed on refers to storage that outlives the call.
  static constexpr gojson::MemberField<ConnectionRequest> kFields[] = {
    {"id", &ConnectionRequest::ID},
    {"secret", &ConnectionRequest::Secret},
    {"endpoint", &ConnectionRequest::Endpoint},
    {"userToken", &ConnectionRequest::UserToken},
    {"mtu", &ConnectionRequest::MTU},
    {"dns", &ConnectionRequest::DNS},
    {"dnsProxyIP", &ConnectionRequest::DNSProxyIP},
    {"upstreamDNS", &ConnectionRequest::UpstreamDNS},
    {"interfaceName", &ConnectionRequest::InterfaceName},
    {"holepunch", &ConnectionRequest::Holepunch},
    {"forceRelay", &ConnectionRequest::ForceRelay},
    {"pingInterval", &ConnectionRequest::PingInterval},
    {"pingTimeout", &ConnectionRequest::PingTimeout},
    {"matchDomains", &ConnectionRequest::MatchDomains},
    {"fingerprint", &ConnectionRequest::Fingerprint},
    {"postures", &ConnectionRequest::Postures},
  };
  return decodeRequest<ConnectionRequest>(body, "ConnectionRequest", kFields);
}

Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body) {
  static constexpr gojson::MemberField<MetadataChangeRequest> kFields[] = {
    {"fingerprint", &MetadataChangeRequest::Fingerprint},
    {"postures", &MetadataChangeRequest::Postures},
  };
  return decodeRequest<MetadataChangeRequest>(body, "MetadataChangeRequest", kFields);
}

Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body) {
  static constexpr gojson::MemberField<PowerModeRequest> kFields[] = {
    {"mode", &PowerModeRequest::Mode},
  };
  return decodeRequest<PowerModeRequest>(body, "PowerModeRequest", kFields);
}

Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body) {
  static constexpr gojson::MemberField<JITConnectionRequest> kFields[] = {
    {"site", &JITConnectionRequest::Site},
    {"resource", &JITConnectionRequest::Resource},
  };
  return decodeRequest<JITConnectionRequest>(body, "JITConnectionRequest", kFields);
}

Result<UserTokenRequest> DecodeUserTokenRequest(std::string_view body) {
  static constexpr gojson::MemberField<UserTokenRequest> kFields[] = {
    {"userToken", &UserTokenRequest::UserToken},
  };
  return decodeRequest<UserTokenRequest>(body, "UserTokenRequest", kFields);
}

// Gives the request as Go prints a struct with %v, the two maps in braces without field names:
// with both null the result is {map[] map[]}.
std::string FormatMetadataChangeRequest(const MetadataChangeRequest& r) {
  return "{" + formatMap(r.Fingerprint) + " " + formatMap(r.Postures) + "}";
}

}  // namespace norvan::api
