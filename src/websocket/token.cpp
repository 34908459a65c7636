#include "websocket/token.h"

#include <cctype>
#include <cstdlib>

#include "logger/logger.h"
#include "websocket/http_transfer.h"
#include "websocket/url.h"

namespace norvan::websocket {

namespace {

constexpr std::string_view kTokenPath = "/api/auth/client/get-token";
constexpr std::string_view kCSRFToken = "t-wiih-wklxikkhbt";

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
Result<HttpResponse> perform(const std::string& url, const std::string* body, const TokenRequest& request,
                             bool skipVerify) {
  auto target = ParseURL(url);
  if (!target) return Fail(Error::Wrap("failed to create request", target.error()));
  HttpTransfer transfer{.method = body != nullptr ? "POST" : "GET",
                        .url = url,
                        .body = body != nullptr ? std::optional<std::string>(*body) : std::nullopt,
                        .headers = {{"Content-Type", "application/json"}, {"X-CSRF-Token", std::string(kCSRFToken)}},
                        .followRedirects = false,  // post() decides which redirects to follow
                        .timeout = request.timeout,
                        .connectTimeout = std::chrono::seconds(30),
                        .verifyTLS = !skipVerify,
                        .maxBodyBytes = kMaxTokenResponseBytes,
                        .cancel = request.cancel};
  auto response = PerformHttp(transfer);
  if (!response) {
    return Fail(Error::Wrap("failed to request new token",
                            Error(fmt::format("Post {}: {}", gofmt::Quote(url), response.error().message()))));
  }
  return response;
}

// The POST with its redirects. Only a redirect from https to https on the same host and port
// is followed, so the secret is never posted to another server or in the clear; 307 and 308
// post the body again, the others continue with a GET. Transport failures read like
// `Post "https://...": Could not connect to server`.
Result<HttpResponse> post(const std::string& url, const std::string& body, const TokenRequest& request,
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
