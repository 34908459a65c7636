/*
 * Turns one HTTP request into a response for the local control API. Router::Handle splits the
 * target into path and query, asks the access policy, then picks a handler by exact path. A
 * handler checks the method first, then decodes and validates a body if it takes one, and only
 * then calls the callback registered on api_. An absent callback is an error on some routes (501
 * or 503), while connect, metadata, disconnect and exit still report success. The log routes use
 * the process-wide log buffer instead of a callback. HandleGuarded wraps such a call so that an
 * exception becomes a plain 500.
 */
#include "api/router.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/api.h"
#include "base/os.h"
#include "logger/logger.h"
#include "logger/ring.h"

namespace norvan::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Used when the limit parameter is absent, does not parse, or is zero or negative.
constexpr int kDefaultLogLimit = 200;
constexpr int kExportLogLimit = 1000;
// The pause between sending the exit reply and running the exit callback.
constexpr auto kExitDelay = std::chrono::milliseconds(100);

// Compact JSON on one line. The replace mode matters: by default dump throws on invalid UTF-8, so
// one bad byte in a message would cost the whole reply.
std::string encodeLine(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// {"status": text} and a line feed.
Response statusReply(int status, std::string text) {
  ordered_json j = ordered_json::object();
  j["status"] = std::move(text);
  return Response{status, std::string(kJSON), encodeLine(j), {}, {}};
}

Response jsonReply(const ordered_json& j) {
  return Response{200, std::string(kJSON), encodeLine(j), {}, {}};
}

// Handlers return this before they read the body or change anything, so a wrong method has no side
// effect.
Response methodNotAllowed() { return TextError(405, "Method not allowed"); }

// The value of one hex digit in either case, or -1 for any other character, which unescape takes
// as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' is a space only in query components. nullopt for a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 rejects it before s[i + 2]
      // would be read past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step then passes the last digit.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits a request target into its decoded path and its raw query. An absolute URL
// ("http://localhost/status") gives its path. nullopt for a target that is not a path.
std::optional<std::pair<std::string, std::string_view>> splitTarget(std::string_view target) {
  // The scheme is matched in lower case only; any other spelling fails the leading slash test
  // below.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.starts_with('?')) return std::pair(std::string("/"), target.substr(1));
      break;
    }
  }
  // Turns away an empty target, "*" and "host:port".
  if (!target.starts_with('/')) return std::nullopt;
  std::string_view query;
  // The query is cut off before the path is decoded, so an escaped "%3F" stays part of the path.
  // The query itself stays encoded, because decoding it here would turn "%26" into a pair
  // separator. It is a view into the caller's target and must not outlive it.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  auto path = unescape(target, false);
  if (!path) return std::nullopt;
  return std::pair(std::move(*path), query);
}

// The first value of `key` in a query string; pairs that do not decode are skipped.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding a semicolon is ignored whole: in "limit=5;level=warn&limit=7" the limit is 7.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A key without "=" has an empty value, so a bare "export" does not equal "true". If the value
    // does not decode, the search goes on: "limit=%zz&limit=7" gives 7.
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (v) return v;
  }
  return std::nullopt;
}

// A decimal integer with an optional sign; nullopt when it does not parse or overflows.
std::optional<int> parseInt(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text such as "12abc", and an out-of-range number arrives as an
  // error in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Removes ASCII white space at both ends; text made only of it gives an empty string.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  // For " \tab\n" b is 2 and e is 3, so the length is 3 - 2 + 1 = 2 and "ab" remains.
  return std::string(s.substr(b, e - b + 1));
}

// "2025-03-01 14:05:09" in local time.
std::string exportTime(WallTime t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm = LocalTime(tt).tm;
  // tm counts years from 1900 and months from 0: 125 and 2 print as 2025-03.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// The nosniff header keeps a browser from guessing another content type for the message, which may
// repeat text from the request.
Response TextError(int status, std::string_view message) {
  Response r{status, std::string(kText), std::string(message) + "\n", {}, {}};
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// The same as TextError for callers that expect JSON: the message goes into an "error" member.
Response JSONError(int status, std::string_view message) {
  ordered_json j = ordered_json::object();
  j["error"] = message;
  Response r{status, std::string(kJSON), encodeLine(j), {}, {}};
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// Covers only the handler call itself. An afterWrite action stored in the response runs later,
// outside this try block.
Response HandleGuarded(const std::function<Response(const Request&)>& handler, const Request& req) {
  std::string what;
  try {
    return handler(req);
  } catch (const std::exception& e) {
    // Copied because the exception may be gone once the catch block ends, and the logging comes
    // after it.
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // The details go to the log only; the client sees a fixed text. Method and target come from the
  // client, so they are clipped.
  logger::Error("API: {} {} failed: {}", logger::Clip(req.method, 16), logger::Clip(req.target), logger::Clip(what));
  return TextError(500, "Internal Server Error");
}

Response Router::Handle(const Request& req) {
  auto target = splitTarget(req.target);
  if (!target) return TextError(400, "Bad Request");
  const auto& [path, query] = *target;
  // Runs before any route, and on the decoded path, so "/%65xit" is judged as the same "/exit"
  // that is dispatched below. A refused caller is not told whether a path exists.
  if (auto refused = CheckAccess(req, path, policy_)) return std::move(*refused);
  if (path == "/connect") return handleConnect(req);
  if (path == "/status") return handleStatus(req);
  if (path == "/user-token") return handleUserToken(req);
  if (path == "/metadata") return handleMetadata(req);
  if (path == "/disconnect") return handleDisconnect(req);
  if (path == "/exit") return handleExit(req);
  if (path == "/health") return handleHealth(req);
  if (path == "/rebind") return handleRebind(req);
  if (path == "/power-mode") return handlePowerMode(req);
  if (path == "/jit-connect") return handleJITConnect(req);
  if (path == "/diagnose") return handleDiagnose(req);
  if (path == "/logs" || path == "/logs/export") return handleLogs(req, path, query);
  if (path == "/routing/rules") return handleRoutingRules(req);
  return TextError(404, "404 page not found");
}

Response Router::handleConnect(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  // Checked before the body is decoded, so a blocked connect answers 409 even when its body is
  // malformed.
  if (api_.connectBlocked()) {
    return TextError(409, "Already connected to a server. Disconnect first before connecting again.");
  }
  auto cr = DecodeConnectionRequest(req.body);
  if (!cr) return TextError(400, fmt::format("Invalid request: {}", cr.error()));
  if (cr->ID.empty() || cr->Secret.empty() || cr->Endpoint.empty()) {
    return TextError(400, "Missing required fields: id, secret, and endpoint must be provided");
  }
  // A local copy of the callback is tested and then called. Without one the request is still
  // answered 202.
  if (auto onConnect = api_.handlers().onConnect) {
    if (auto st = onConnect(*cr); !st) {
      return TextError(500, fmt::format("Connection failed: {}", st.error()));
    }
  }
  return statusReply(202, "connection request accepted");
}

Response Router::handleStatus(const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  // The one reply without a trailing line feed.
  return Response{200, std::string(kJSON), api_.StatusBody(), {}, {}};
}

Response Router::handleUserToken(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  auto body = DecodeUserTokenRequest(req.body);
  if (!body) return TextError(400, fmt::format("Invalid request: {}", body.error()));
  // Trimmed before the empty check, so a token of white space only is refused and the callback
  // gets the token without a stray line feed.
  std::string token = trimSpace(body->UserToken);
  if (token.empty()) return TextError(400, "userToken is required");
  auto onUserTokenChange = api_.handlers().onUserTokenChange;
  if (!onUserTokenChange) return TextError(503, "handler not registered");
  if (auto st = onUserTokenChange(token); !st) return TextError(500, st.error().message());
  return statusReply(200, "user token updated");
}

Response Router::handleMetadata(const Request& req) {
  if (req.method != "PUT") return methodNotAllowed();
  auto mr = DecodeMetadataChangeRequest(req.body);
  if (!mr) return TextError(400, fmt::format("Invalid request: {}", mr.error()));
  logger::Info("Received metadata change request via API: {}", logger::Clip(FormatMetadataChangeRequest(*mr)));
  // The desktop sends metadata before every connect and does not act on a failure.
  if (auto onMetadataChange = api_.handlers().onMetadataChange) (void)onMetadataChange(*mr);
  return statusReply(200, "metadata updated");
}

Response Router::handleDisconnect(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  logger::Info("Received disconnect request via API");
  if (auto onDisconnect = api_.handlers().onDisconnect) {
    if (auto st = onDisconnect(); !st) {
      return TextError(500, fmt::format("Disconnect failed: {}", st.error()));
    }
  }
  // Reached only when the callback succeeded or none is set; after a failure the connection state
  // is left as it was.
  api_.resetConnectionState();
  return statusReply(200, "disconnect initiated");
}

Response Router::handleExit(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  logger::Info("Received exit request via API");
  Response r = statusReply(200, "shutdown initiated");
  if (auto onExit = api_.handlers().onExit) {
    // The reply goes out first: the handler ends the process.
    r.afterWrite = [onExit = std::move(onExit)] {
      std::this_thread::sleep_for(kExitDelay);
      if (auto st = onExit(); !st) logger::Error("Exit handler failed: {}", st.error());
    };
  }
  return r;
}

Response Router::handleHealth(const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  return statusReply(200, "ok");
}

Response Router::handleRebind(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  logger::Info("Received rebind request via API");
  auto onRebind = api_.handlers().onRebind;
  if (!onRebind) return TextError(501, "Rebind handler not configured");
  if (auto st = onRebind(); !st) return TextError(500, fmt::format("Rebind failed: {}", st.error()));
  return statusReply(200, "socket rebound successfully");
}

Response Router::handlePowerMode(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  auto pr = DecodePowerModeRequest(req.body);
  if (!pr) return TextError(400, fmt::format("Invalid request body: {}", pr.error()));
  // The comparison is exact, so "Low" is refused. From here on Mode is one of two known words,
  // which is why it is logged unclipped.
  if (pr->Mode != "normal" && pr->Mode != "low") {
    return TextError(400, "Invalid power mode: must be 'normal' or 'low'");
  }
  logger::Info("Received power mode change request via API: mode={}", pr->Mode);
  auto onPowerMode = api_.handlers().onPowerMode;
  if (!onPowerMode) return TextError(501, "Power mode handler not configured");
  if (auto st = onPowerMode(*pr); !st) {
    return TextError(500, fmt::format("Power mode change failed: {}", st.error()));
  }
  return statusReply(200, fmt::format("power mode changed to {} successfully", pr->Mode));
}

Response Router::handleJITConnect(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  auto jr = DecodeJITConnectionRequest(req.body);
  if (!jr) return TextError(400, fmt::format("Invalid request body: {}", jr.error()));
  if (jr->Site.empty() && jr->Resource.empty()) {
    return TextError(400, "Missing required field: either site or resource must be provided");
  }
  // After both checks exactly one of the two fields is set, so the else branch below can rely on
  // Site.
  if (!jr->Site.empty() && !jr->Resource.empty()) {
    return TextError(400, "Ambiguous request: provide either site or resource, not both");
  }
  if (!jr->Resource.empty()) {
    logger::Info("Received JIT connection request via API: resource={}", logger::Clip(jr->Resource));
  } else {
    logger::Info("Received JIT connection request via API: site={}", logger::Clip(jr->Site));
  }
  auto onJITConnect = api_.handlers().onJITConnect;
  if (!onJITConnect) return TextError(501, "JIT connect handler not configured");
  if (auto st = onJITConnect(*jr); !st) {
    return TextError(500, fmt::format("JIT connection failed: {}", st.error()));
  }
  return statusReply(202, "JIT connection request accepted");
}

Response Router::handleDiagnose(const Request& req) {
  if (req.method != "GET" && req.method != "POST") return methodNotAllowed();
  auto onDiagnose = api_.handlers().onDiagnose;
  if (!onDiagnose) return TextError(501, "Diagnose handler not configured");
  // Passing on the request's context lets a diagnosis end when the server stops. A request without
  // one gets the background context, so the callback is not handed a null.
  auto report = onDiagnose(req.ctx ? req.ctx : Context::Background());
  if (!report) return TextError(500, fmt::format("Diagnosis failed: {}", report.error()));
  return jsonReply(*report);
}

Response Router::handleLogs(const Request& req, std::string_view path, std::string_view query) {
  auto& ring = logger::GlobalLogBuffer();
  if (req.method == "POST" || req.method == "DELETE") {
    ring.Clear();
    return statusReply(200, "logs cleared");
  }
  if (req.method != "GET") return methodNotAllowed();

  // Either "/logs/export" or "/logs?export=true" selects the text download. The limit and level
  // parameters are not read for it.
  if (queryValue(query, "export") == "true" || path.ends_with("/export")) {
    std::string text;
    for (const auto& e : ring.GetRecent(kExportLogLimit, "")) {
      text += fmt::format("[{}] [{}] {}\n", exportTime(e.Timestamp), upper(e.Level), e.Message);
    }
    Response r{200, std::string(kText), std::move(text), {}, {}};
    r.headers.emplace_back("Content-Disposition", "attachment; filename=norvan-client.log");
    return r;
  }

  int limit = kDefaultLogLimit;
  if (auto text = queryValue(query, "limit")) {
    // A bad value is not an error: "limit=abc" and "limit=-3" both keep the default of 200.
    if (auto n = parseInt(*text); n && *n > 0) limit = *n;
  }
  std::string level = queryValue(query, "level").value_or("");
  // Plain json sorts its keys by name, unlike the ordered_json used for the other replies, so
  // entries list their members alphabetically.
  nlohmann::json entries = ring.GetRecent(limit, level);
  return Response{200, std::string(kJSON),
                  entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                  {},
                  {}};
}

Response Router::handleRoutingRules(const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  auto onRoutingRules = api_.handlers().onRoutingRules;
  if (!onRoutingRules) return TextError(501, "Routing rules handler not configured");
  // This callback returns its value directly and has no error result to map, unlike the diagnose
  // callback.
  return jsonReply(onRoutingRules());
}

}  // namespace norvan::api
