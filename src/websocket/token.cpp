#include "websocket/token.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "logger/logger.h"
#include "websocket/trust_store.h"
#include "websocket/url.h"

namespace norvan::websocket {

namespace {

constexpr std::string_view kTokenPath = "/api/auth/client/get-token";
constexpr std::string_view kCSRFToken = "t-wiih-wklxikkhbt";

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

struct Transfer {
  std::string body;
  bool tooLarge = false;
  ContextPtr cancel;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxTokenResponseBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->Done() ? 1 : 0;
}

bool skipTLSVerify() {
  const char* v = std::getenv("SKIP_TLS_VERIFY");
  return v != nullptr && std::string_view(v) == "true";
}

// The request body with the secret and the user token replaced, for the debug log.
std::string redactedBody(const Json& body) {
  Json copy = body;
  copy["secret"] = logger::kRedacted;
  copy["userToken"] = logger::kRedacted;
  return DumpJson(copy);
}

struct HttpResult {
  long status = 0;
  std::string body;
  std::string redirectTo;  // the absolute target of a redirect answer
};

constexpr int kMaxRedirects = 10;

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Whether a redirect from `from` to `to` may be followed with the secret: from https to https
// on the same host and port only.
bool mayFollow(const std::string& from, const std::string& to) {
  auto a = ParseURL(from);
  auto b = ParseURL(to);
  if (!a || !b || a->scheme != "https" || b->scheme != "https") return false;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(a->host) == lower(b->host) && a->EffectivePort() == b->EffectivePort();
}

// One request, POST with `body` or GET without one, redirects not followed.
Result<HttpResult> perform(const std::string& url, const std::string* body, const TokenRequest& request,
                           bool skipVerify) {
  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Error::Wrap("failed to create request", Error("curl_easy_init failed")));
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), fmt::format("X-CSRF-Token: {}", kCSRFToken).c_str()));

  auto target = ParseURL(url);
  if (!target) return Fail(Error::Wrap("failed to create request", target.error()));
  // Our own proxy rules, so that the token request and the WebSocket take the same way
  // (libcurl's reading of the variables differs in case and in what it exempts).
  auto proxy = ProxyFor(ProxyEnvironment::FromEnvironment(), target->scheme, target->host,
                        target->EffectivePort());

  Transfer transfer{.body = {}, .tooLarge = false, .cancel = request.cancel};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // post() decides which redirects to follow
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (skipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    UseSystemTrustStoreInCurl(c);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason;
    if (transfer.cancel && transfer.cancel->Done()) {
      reason = "context canceled";
    } else if (transfer.tooLarge) {
      reason = fmt::format("response body larger than {} bytes", kMaxTokenResponseBytes);
    } else {
      reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return Fail(Error::Wrap("failed to request new token",
                            Error(fmt::format("Post {}: {}", gofmt::Quote(url), reason))));
  }
  HttpResult result;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.redirectTo = location;
  }
  result.body = std::move(transfer.body);
  return result;
}

// The POST with its redirects. Only a redirect from https to https on the same host and port
// is followed, so the secret is never posted to another server or in the clear; 307 and 308
// post the body again, the others continue with a GET. Transport failures read like
// `Post "https://...": Could not connect to server`.
Result<HttpResult> post(const std::string& url, const std::string& body, const TokenRequest& request,
                        bool skipVerify) {
  std::string current = url;
  bool withBody = true;
  for (int hops = 0;; ++hops) {
    auto res = perform(current, withBody ? &body : nullptr, request, skipVerify);
    if (!res || !isRedirect(res->status) || res->redirectTo.empty()) return res;
    std::string why;
    if (hops == kMaxRedirects) {
      why = fmt::format("stopped after {} redirects", kMaxRedirects);
    } else if (!mayFollow(current, res->redirectTo)) {
      why = fmt::format("refusing redirect to {}: only https redirects to the same host are followed",
                        gofmt::Quote(res->redirectTo.substr(0, 256)));
    }
    if (!why.empty()) {
      return Fail(Error::Wrap("failed to request new token", Error(fmt::format("Post {}: {}", gofmt::Quote(url), why))));
    }
    logger::Debug("websocket: Following token redirect ({}) to {}", res->status, res->redirectTo);
    if (res->status != 307 && res->status != 308) withBody = false;
    current = res->redirectTo;
  }
}

}  // namespace

Result<TokenResult> getToken(const TokenRequest& request) {
  auto base = BaseURL(request.baseURL);
  if (!base) return std::unexpected(base.error());

  bool skipVerify = skipTLSVerify();
  if (skipVerify) {
    logger::Debug("websocket: TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable");
  }

  Json body = Json::object();
  body["clientId"] = request.clientID;
  body["secret"] = request.secret;
  body["userToken"] = request.userToken;
  std::string bodyText = DumpJson(body);

  std::string url = *base + std::string(kTokenPath);
  logger::Debug("websocket: Requesting token from {} with body: {}", url, redactedBody(body));

  auto res = post(url, bodyText, request, skipVerify);
  if (!res) return std::unexpected(res.error());

  if (res->status != 200) {
    logger::Error("websocket: Failed to get token with status code: {}, body: {}", res->status, res->body);
    if (res->status == 401 || res->status == 403) {
      return Fail(MakeAuthError(static_cast<int>(res->status), res->body));
    }
    return Failf("failed to get token with status code: {}, body: {}", res->status, res->body);
  }

  auto parsed = ParseJson(res->body);
  Result<TokenResponse> decoded = parsed ? DecodeData<TokenResponse>(*parsed)
                                         : Result<TokenResponse>(std::unexpected(parsed.error()));
  if (!decoded) {
    logger::Error("websocket: Failed to decode token response.");
    return Fail(Error::Wrap("failed to decode token response", decoded.error()));
  }
  if (!decoded->Success) return Failf("failed to get token: {}", decoded->Message);
  if (decoded->Data.Token.empty()) return Fail("received empty token from server");
  logger::Debug("websocket: Received token: {}", logger::kRedacted);
  return TokenResult{std::move(decoded->Data.Token), std::move(decoded->Data.ExitNodes)};
}

}  // namespace norvan::websocket
