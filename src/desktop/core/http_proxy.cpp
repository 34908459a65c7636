/*
 * Performs an HTTP request described by a JSON object and returns the reply as JSON with status,
 * statusText and data. HttpRequest checks method, URL, scheme and headers before anything is sent,
 * then hands the transfer to PerformHttp. GoValueText turns header values of any JSON type into
 * text, and statusText fills in reason phrases that the status line lacks. Error messages follow
 * the wording of Go's net/http.
 */
#include "desktop/core/http_proxy.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/gofmt.h"
#include "websocket/http_transfer.h"
#include "websocket/url.h"

namespace norvan::desktop {

// Recurses through arrays and objects: ["a", true, null] becomes "[a true <nil>]", and {"b": "x",
// "a": true} becomes "map[a:true b:x]". Strings inside are not quoted.
std::string GoValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "<nil>";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers are converted to double as well, which is exact up to 2^53.
    case Json::value_t::number_float: return gofmt::FormatFloat(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += GoValueText(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // Go prints map keys in sorted order.
      std::map<std::string, const Json*> sorted;
      // The map holds pointers into `value`, so nested values are not copied; they stay valid
      // because `value` outlives the loop.
      for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + GoValueText(*v);
      }
      return out + "]";
    }
    default: return value.dump();
  }
}

namespace {

// RFC 9110 token characters: what a method or a header name may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  // Taking the character as unsigned char keeps std::isalnum defined for bytes above 127, and an
  // empty name has already been refused.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A header value may not break the line or end the text early.
bool isValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The standard reason phrases, for replies whose status line carries none (HTTP/2).
std::string_view reasonPhrase(long code) {
  static const std::map<long, std::string_view> phrases{
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(code);
  return it == phrases.end() ? std::string_view() : it->second;
}

// "200 OK" from "HTTP/1.1 200 OK"; the standard phrase when the line has none.
std::string statusText(const std::string& statusLine, long code) {
  // "HTTP/1.1 200 OK" leaves "200 OK", which contains a blank and is returned. "HTTP/2 200" leaves
  // just "200", so the table supplies "200 OK"; a code not in the table, such as 299, is returned
  // as the bare number.
  auto space = statusLine.find(' ');
  if (space != std::string::npos) {
    std::string rest = statusLine.substr(space + 1);
    if (rest.find(' ') != std::string::npos) return rest;
  }
  auto phrase = reasonPhrase(code);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

}  // namespace

Result<Json> HttpRequest(const Json& request, std::string_view userAgent, Duration timeout) {
  static const Json kEmpty = Json::object();
  // A request that is not an object is treated as an empty one and therefore ends in the
  // URL-required error.
  const Json& req = request.is_object() ? request : kEmpty;
  // A missing field and one that is not a string both read as empty text, so a numeric method
  // falls back to GET.
  auto text = [&](const char* key) -> std::string {
    auto it = req.find(key);
    return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string method = text("method");
  if (method.empty()) method = "GET";
  std::string url = text("url");
  if (url.empty()) return Fail(Error(std::string(kErrURLRequired)));
  // Checked before use because the method becomes part of the request line, where a blank or line
  // break would change its meaning.
  if (!isToken(method)) return Failf("net/http: invalid method {}", gofmt::Quote(method));

  auto target = websocket::ParseURL(url);
  if (!target) return Fail(Error::Wrap(fmt::format("parse {}", gofmt::Quote(url)), target.error()));
  // Only http and https may pass, so a URL with a scheme like file never reaches the transfer.
  if (target->scheme != "http" && target->scheme != "https") {
    return Failf("unsupported protocol scheme {}", gofmt::Quote(target->scheme));
  }

  std::optional<std::string> body;
  if (auto it = req.find("data"); it != req.end() && !it->is_null()) {
    // A string is sent as it stands, without JSON quotes, while any other value is encoded: "a=1"
    // stays a=1, and {"a": 1} becomes JSON text. Null or absent data means no body.
    body = it->is_string() ? it->get<std::string>() : websocket::DumpJson(*it);
  }

  // Header names are matched without regard to case; a given header replaces the default.
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  auto setHeader = [&](const std::string& name, std::string value) {
    auto same = [&](const auto& h) { return lower(h.first) == lower(name); };
    // Erasing before adding leaves one entry per name: a given "content-type" removes the default
    // "Content-Type". Of two given names that differ only in case, the later one visited stays.
    headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
    headers.emplace_back(name, std::move(value));
  };
  if (auto it = req.find("headers"); it != req.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      // Validation runs on the converted text, so a line break nested in an array or object is
      // caught too.
      std::string value = GoValueText(h.value());
      if (!isToken(h.key())) return Failf("net/http: invalid header field name {}", gofmt::Quote(h.key()));
      if (!isValidHeaderValue(value)) {
        return Failf("net/http: invalid header field value for {}", gofmt::Quote(h.key()));
      }
      setHeader(h.key(), std::move(value));
    }
  }
  // The supplied agent is a default only; a User-Agent among the given headers is kept.
  bool hasAgent = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return lower(h.first) == "user-agent"; });
  if (!hasAgent) setHeader("User-Agent", std::string(userAgent));

  // `method` and `url` are copied because the error message below still needs them; body and
  // headers are moved and must not be used afterwards.
  websocket::HttpTransfer transfer{.method = method,
                                   .url = url,
                                   .body = std::move(body),
                                   .headers = std::move(headers),
                                   .timeout = timeout,
                                   .acceptEncoding = true,
                                   .maxBodyBytes = kMaxHttpResponseBytes};
  auto response = websocket::PerformHttp(transfer);
  if (!response) {
    // Go's client error form: `Get "https://...": <reason>`.
    std::string verb = method.size() > 1 ? method.substr(0, 1) + lower(method.substr(1)) : method;
    // The verb keeps its first letter and lowers the rest, so POST reads "Post"; a one-letter
    // method is left alone.
    return Failf("{} {}: {}", verb, gofmt::Quote(url), response.error().message());
  }
  // Any status counts as a result, 404 and 500 included; the error path above is for transfers
  // that failed.
  long code = response->status;

  Json result = Json::object();
  result["status"] = code;
  result["statusText"] = statusText(response->statusLine, code);
  auto decoded = websocket::ParseJson(response->body);
  // A body that parses as JSON is passed on decoded, and any other body as a plain string, so
  // `data` can be of any JSON type.
  result["data"] = decoded ? std::move(*decoded) : Json(std::move(response->body));
  return result;
}

}  // namespace norvan::desktop
