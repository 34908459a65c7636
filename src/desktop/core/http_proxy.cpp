#include "desktop/core/http_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "websocket/trust_store.h"
#include "websocket/url.h"

namespace norvan::desktop {

std::string GoValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "<nil>";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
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

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// RFC 9110 token characters: what a method or a header name may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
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

struct Transfer {
  std::string body;
  std::string statusLine;  // of the last response (redirects replace it)
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > kMaxHttpResponseBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    t->statusLine = std::string(line);
  }
  return size * n;
}

// "200 OK" from "HTTP/1.1 200 OK"; the standard phrase when the line has none.
std::string statusText(const std::string& statusLine, long code) {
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
  const Json& req = request.is_object() ? request : kEmpty;
  auto text = [&](const char* key) -> std::string {
    auto it = req.find(key);
    return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string method = text("method");
  if (method.empty()) method = "GET";
  std::string url = text("url");
  if (url.empty()) return Fail(Error(std::string(kErrURLRequired)));
  if (!isToken(method)) return Failf("net/http: invalid method {}", gofmt::Quote(method));

  auto target = websocket::ParseURL(url);
  if (!target) return Fail(Error::Wrap(fmt::format("parse {}", gofmt::Quote(url)), target.error()));
  if (target->scheme != "http" && target->scheme != "https") {
    return Failf("unsupported protocol scheme {}", gofmt::Quote(target->scheme));
  }

  std::optional<std::string> body;
  if (auto it = req.find("data"); it != req.end() && !it->is_null()) {
    body = it->is_string() ? it->get<std::string>() : websocket::DumpJson(*it);
  }

  // Header names are matched without regard to case; a given header replaces the default.
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  auto setHeader = [&](const std::string& name, std::string value) {
    auto same = [&](const auto& h) { return lower(h.first) == lower(name); };
    headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
    headers.emplace_back(name, std::move(value));
  };
  if (auto it = req.find("headers"); it != req.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      std::string value = GoValueText(h.value());
      if (!isToken(h.key())) return Failf("net/http: invalid header field name {}", gofmt::Quote(h.key()));
      if (!isValidHeaderValue(value)) {
        return Failf("net/http: invalid header field value for {}", gofmt::Quote(h.key()));
      }
      setHeader(h.key(), std::move(value));
    }
  }
  bool hasAgent = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return lower(h.first) == "user-agent"; });
  if (!hasAgent) setHeader("User-Agent", std::string(userAgent));

  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail("curl_easy_init failed");
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  auto proxy = websocket::ProxyFor(websocket::ProxyEnvironment::FromEnvironment(), target->scheme, target->host,
                                   target->EffectivePort());

  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST through libcurl's own method, so that redirects change it the way browsers do.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    else curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  websocket::UseSystemTrustStoreInCurl(c);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason = transfer.tooLarge ? fmt::format("response body larger than {} bytes", kMaxHttpResponseBytes)
                         : errbuf[0] != '\0' ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(rc));
    // Go's client error form: `Get "https://...": <reason>`.
    std::string verb = method.size() > 1 ? method.substr(0, 1) + lower(method.substr(1)) : method;
    return Failf("{} {}: {}", verb, gofmt::Quote(url), reason);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);

  Json result = Json::object();
  result["status"] = code;
  result["statusText"] = statusText(transfer.statusLine, code);
  auto decoded = websocket::ParseJson(transfer.body);
  result["data"] = decoded ? std::move(*decoded) : Json(transfer.body);
  return result;
}

}  // namespace norvan::desktop
