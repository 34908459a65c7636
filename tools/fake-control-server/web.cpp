/*
 * Serves the browser sign-in and the user routes of the test server out of memory. Handle picks
 * the route by path and method: a good login stores a one-time code bound to the page's PKCE
 * challenge, exchange turns that code into an access and a refresh token, and the profile and app
 * routes look the access token up again. Settings, codes, tokens and counters share one mutex,
 * which the public methods take and the private helpers expect to be held already.
 */
#include "fake-control-server/web.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "fake-control-server/http_util.h"
#include "websocket/frame.h"

namespace norvan::fakecontrol {

namespace {

// Compared exactly in loginPage and used as the base of the redirect in loginSubmit, so both
// change together.
constexpr std::string_view kCallback = "norvan://auth-callback";
constexpr auto kCodeLifetime = std::chrono::minutes(5);

std::string randomToken(std::string_view prefix) {
  return fmt::format("{}{}{}", prefix, websocket::generateChainId(), websocket::generateChainId());
}

WebReply reply(int status, std::string contentType, std::string body) {
  WebReply r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

WebReply json(int status, const Json& j) { return reply(status, "application/json", websocket::DumpJson(j)); }

WebReply message(int status, std::string_view text) {
  // Failures carry success=false and a message, while data() wraps its payload with success=true.
  Json j = Json::object();
  j["success"] = false;
  j["message"] = text;
  return json(status, j);
}

WebReply data(const Json& payload) {
  Json j = Json::object();
  j["success"] = true;
  j["data"] = payload;
  return json(200, j);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works byte by byte, so a space becomes %20 and a multi-byte UTF-8 character becomes several
// escapes. The unsigned char matters: std::isalnum is undefined for negative values.
std::string urlEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// base64url(SHA-256(verifier)) without padding: the S256 challenge.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // A 32-byte digest gives 43 characters once the padding is gone, which is the shortest challenge
  // loginPage accepts.
  std::string b64 = Base64Encode(std::span<const uint8_t>(digest, sizeof digest));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// A missing member and one that is not a string both come back empty, so callers need only test
// for empty.
std::string textMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json userJson(const WebUser& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["username"] = u.username;
  j["fullname"] = u.fullname;
  j["email"] = u.email;
  j["providerId"] = "local";
  return j;
}

}  // namespace

Status WebSettings::Apply(const Json& patch) {
  if (!patch.is_object()) return Fail("web: not a JSON object");
  try {
    if (auto it = patch.find("users"); it != patch.end()) {
      // The list is built aside and swapped in at the end, so a bad entry leaves the previous
      // users in place.
      std::vector<WebUser> users;
      for (const auto& u : *it) {
        WebUser w{textMember(u, "id"), textMember(u, "username"), textMember(u, "password"), textMember(u, "fullname"),
                  textMember(u, "email")};
        if (w.username.empty()) return Fail("web: a user needs a username");
        // The default id is the position in the list: the second user without an id gets "2".
        if (w.id.empty()) w.id = std::to_string(users.size() + 1);
        users.push_back(std::move(w));
      }
      this->users = std::move(users);
    }
    if (auto it = patch.find("branding"); it != patch.end()) branding = *it;
    if (auto it = patch.find("profile"); it != patch.end()) profile = *it;
    if (auto it = patch.find("apps"); it != patch.end()) apps = *it;
    if (auto it = patch.find("version"); it != patch.end()) version = *it;
    if (auto it = patch.find("tokenLifetime"); it != patch.end()) tokenLifetime = it->get<int64_t>();
  } catch (const std::exception& e) {
    return Failf("web: {}", e.what());
  }
  return {};
}

std::optional<WebReply> WebApi::Handle(const WebRequest& req) {
  std::string_view target = req.target;
  std::string path(target.substr(0, target.find('?')));
  auto query = ParseQuery(target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1));
  // Held for the whole request. The WebUser pointers used below point into settings_.users, which
  // Update could otherwise replace meanwhile. The mutex is not recursive, so nothing below may
  // call the public methods that lock it.
  std::lock_guard lock(mu_);
  if (path == "/login" && req.method == "GET") return loginPage(query, "", 200);
  if (path == "/login" && req.method == "POST") return loginSubmit(req);
  if (path == "/api/auth/client/exchange-token" && req.method == "POST") return exchange(req);
  if (path == "/api/auth/refresh-token" && req.method == "POST") return refresh(req);
  if (path == "/api/public/branding" && req.method == "GET") {
    if (settings_.branding.is_null()) return message(404, "未配置品牌信息");
    return data(settings_.branding);
  }
  if (path == "/downloads/desktop/version.json" && req.method == "GET") {
    WebReply r = settings_.version.is_null() ? message(404, "no version document") : json(200, settings_.version);
    // Set on the 404 as well, so a page from another origin can read that answer too.
    r.cors = true;
    return r;
  }
  if (path == "/api/user/profile" || path == "/api/client/profile" || path == "/api/app/my-apps") {
    // These paths answer a wrong method with 405, before looking at the token; on the routes
    // above, a wrong method falls through to nullopt.
    if (req.method != "GET") return message(405, "method not allowed");
    const WebUser* user = bearerUser(req);
    if (!user) return message(401, "登录已过期，请重新登录");
    if (path == "/api/user/profile") return data(userJson(*user));
    if (path == "/api/client/profile") {
      // Counted once the token is accepted but before the fingerprint check, so reads answered
      // with 400 are included.
      ++counters_.profileReads;
      if (query["deviceFingerprint"].empty()) return message(400, "缺少设备指纹");
      return data(settings_.profile);
    }
    ++counters_.appReads;
    Json p = Json::object();
    p["privateResources"] = settings_.apps;
    return data(p);
  }
  return std::nullopt;
}

WebReply WebApi::loginPage(const std::map<std::string, std::string>& q, std::string_view error, int status) {
  auto get = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  // Only our own callback may receive a code: anything else would be an open redirect.
  if (get("redirect_uri") != kCallback || get("code_challenge_method") != "S256" || get("code_challenge").size() < 43) {
    return reply(400, "text/html; charset=utf-8", "<!doctype html><p>invalid sign-in request</p>");
  }
  // The form posts to a bare /login, so the sign-in parameters travel as hidden fields and reach
  // loginSubmit in the body. They came from the request, hence the escaping.
  std::string hidden;
  for (const char* k : {"redirect_uri", "code_challenge", "code_challenge_method"}) {
    hidden += fmt::format(R"(<input type="hidden" name="{}" value="{}">)", k, htmlEscape(get(k)));
  }
  std::string page = fmt::format(
      R"(<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>统一身份认证</title>
<body style="font-family:sans-serif;background:#f8f9fa;display:grid;place-items:center;height:100vh;margin:0">
<form method="post" action="/login" style="background:#fff;padding:24px;border-radius:12px;border:1px solid #e3e6ea;display:grid;gap:10px;width:280px">
<h2 style="margin:0">统一身份认证</h2>{}{}
<input name="username" placeholder="用户名" autocomplete="username">
<input name="password" type="password" placeholder="密码" autocomplete="current-password">
<button type="submit">登录</button></form></body></html>)",
      error.empty() ? "" : fmt::format(R"(<p style="color:#d93025">{}</p>)", htmlEscape(error)), hidden);
  return reply(status, "text/html; charset=utf-8", page);
}

WebReply WebApi::loginSubmit(const WebRequest& req) {
  auto form = ParseQuery(req.body);
  const WebUser* user = findUser(form["username"]);
  // An unknown user and a wrong password get the same answer, and the form is shown again with its
  // hidden fields intact.
  if (!user || user->password != form["password"]) return loginPage(form, "用户名或密码错误", 401);
  // Rendered only to repeat loginPage's parameter checks on the posted fields, which need not
  // match what the GET checked. A status other than 200 means no code is issued.
  WebReply page = loginPage(form, "", 200);
  if (page.status != 200) return page;
  std::string code = randomToken("code-");
  // The challenge is kept with the code, so exchange can demand the verifier that hashes to it.
  codes_[code] = Code{form["code_challenge"], user->username, Clock::now() + kCodeLifetime, false};
  ++counters_.logins;
  WebReply r = reply(302, "text/plain; charset=utf-8", "redirecting");
  r.location = fmt::format("{}?code={}", kCallback, urlEscape(code));
  return r;
}

Json WebApi::issueTokens(const std::string& username) {
  std::string token = randomToken("web-");
  std::string refreshToken = randomToken("refresh-");
  // The lifetime is read at issue: changing tokenLifetime later affects new tokens, not those
  // already handed out.
  access_[token] = Access{username, Clock::now() + std::chrono::seconds(settings_.tokenLifetime)};
  refresh_[refreshToken] = username;
  Json j = Json::object();
  j["token"] = token;
  j["refreshToken"] = refreshToken;
  j["expires_in"] = settings_.tokenLifetime;
  return j;
}

WebReply WebApi::exchange(const WebRequest& req) {
  // Counts attempts, including the ones refused below.
  ++counters_.exchanges;
  auto body = websocket::ParseJson(req.body);
  if (!body || !body->is_object()) return message(400, "请求格式错误");
  std::string code = textMember(*body, "code");
  std::string verifier = textMember(*body, "codeVerifier");
  auto it = codes_.find(code);
  // Used codes stay in the map, so a repeat within the five minutes gets 409. After that the
  // expiry test comes first and the answer is 400.
  if (code.empty() || it == codes_.end() || it->second.expires < Clock::now()) return message(400, "授权码无效或已过期");
  if (it->second.used) return message(409, "授权码正在处理中，请勿重复请求");
  // A code is good for one try: a wrong verifier burns it too.
  it->second.used = true;
  if (verifier.empty() || s256(verifier) != it->second.challenge) return message(400, "PKCE 校验失败");
  // Looked up again because an update may have removed the user between login and exchange.
  const WebUser* user = findUser(it->second.username);
  if (!user) return message(400, "授权码无效或已过期");
  Json p = issueTokens(user->username);
  p["userInfo"] = userJson(*user);
  return data(p);
}

WebReply WebApi::refresh(const WebRequest& req) {
  ++counters_.refreshes;
  auto body = websocket::ParseJson(req.body);
  std::string token = body && body->is_object() ? textMember(*body, "refreshToken") : std::string();
  // The body's token wins; the header is read only when the body has none or does not parse.
  if (token.empty()) token = req.refreshHeader;
  auto it = refresh_.find(token);
  if (token.empty() || it == refresh_.end()) return message(401, "刷新令牌无效或已过期");
  // Copied before the erase, which destroys the string the iterator refers to.
  std::string username = it->second;
  refresh_.erase(it);  // rotated: each refresh token works once
  return data(issueTokens(username));
}

// Returns null for a missing, unknown or expired token and for a user no longer in the settings.
// The prefix match is case-sensitive and takes exactly one space.
const WebUser* WebApi::bearerUser(const WebRequest& req) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!req.authorization.starts_with(kBearer)) return nullptr;
  auto it = access_.find(req.authorization.substr(kBearer.size()));
  // A token is dead at the very instant it expires. ExpireAccessTokens relies on this, since it
  // sets the expiry to the current time.
  if (it == access_.end() || it->second.expires <= Clock::now()) return nullptr;
  return findUser(it->second.username);
}

// The pointer refers to an element of settings_.users and is good only while the lock is held.
const WebUser* WebApi::findUser(std::string_view username) const {
  for (const auto& u : settings_.users) {
    if (u.username == username) return &u;
  }
  return nullptr;
}

// Takes the lock itself, so it is for callers outside Handle. It checks the token alone, not
// whether its user still exists.
bool WebApi::IsLiveAccessToken(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = access_.find(std::string(token));
  return it != access_.end() && it->second.expires > Clock::now();
}

Status WebApi::Update(const Json& patch) {
  std::lock_guard lock(mu_);
  return settings_.Apply(patch);
}

void WebApi::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  // Entries stay in the map; the steady clock never runs backwards, so each later check finds them
  // expired.
  for (auto& [_, a] : access_) a.expires = Clock::now();
}

WebCounters WebApi::Counters() {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace norvan::fakecontrol
