// The fake control server's web API as the desktop page's tests rely on it: the login form
// issues a code only to our callback, the exchange checks the PKCE verifier once, refresh
// tokens rotate, and access tokens end with their lifetime.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "base/base64.h"
#include "fake-control-server/web.h"
#include "websocket/frame.h"

namespace norvan::fakecontrol {
namespace {

// 64 characters, within the 43 to 128 that PKCE allows for a verifier.
constexpr std::string_view kVerifier = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Derives the S256 challenge: the raw SHA-256 digest, not its hex form, in URL-safe Base64 without
// padding. The 32 bytes encode to 44 characters, the last a "=", which leaves 43.
std::string challengeOf(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  std::string b = Base64Encode(std::span<const uint8_t>(d, sizeof d));
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b.back() == '=') b.pop_back();
  return b;
}

// Builds an API with one user, one app and a profile, but no branding or version; the run-time
// settings test relies on both being absent at first.
WebApi makeApi(int64_t lifetime = 36000) {
  WebSettings s;
  EXPECT_TRUE(s.Apply(Json::parse(R"({"users":[{"username":"demo","password":"pw","fullname":"Demo"}],
                                      "profile":{"virtualIp":"100.90.128.10"},"apps":[{"name":"a"}]})")));
  // Set after Apply, so the argument decides the lifetime whatever the settings say.
  s.tokenLifetime = lifetime;
  return WebApi(std::move(s));
}

// Sends one request to a path that is expected to exist. When Handle has no answer the test is
// marked failed, and an empty reply lets it run on instead of throwing.
WebReply call(WebApi& api, std::string method, std::string target, std::string body = {}, std::string auth = {}) {
  auto r = api.Handle(WebRequest{std::move(method), std::move(target), std::move(auth), "", "", std::move(body)});
  EXPECT_TRUE(r.has_value());
  return r.value_or(WebReply{});
}

// The redirect must come percent-encoded already, as it is pasted in unchanged. The challenge
// needs no encoding, since its alphabet is URL-safe.
std::string loginQuery(std::string_view redirect = "norvan%3A%2F%2Fauth-callback") {
  return "redirect_uri=" + std::string(redirect) + "&code_challenge=" + challengeOf(kVerifier) + "&code_challenge_method=S256";
}

// Signs in through the form; returns the code of the redirect.
std::string login(WebApi& api) {
  WebReply r = call(api, "POST", "/login", loginQuery() + "&username=demo&password=pw");
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(r.location.starts_with("norvan://auth-callback?code=")) << r.location;
  // Takes everything after the first "=", which works because the code is the only parameter of
  // the redirect.
  return r.location.substr(r.location.find('=') + 1);
}

// Throws when the body is not JSON, so it suits only replies that carry some.
Json body(const WebReply& r) { return Json::parse(r.body); }

TEST(FakeControlWeb, LoginFormRefusesForeignRedirectsAndWrongPasswords) {
  WebApi api = makeApi();
  EXPECT_EQ(call(api, "GET", "/login?" + loginQuery()).status, 200);
  EXPECT_EQ(call(api, "GET", "/login?" + loginQuery("https%3A%2F%2Fevil.example%2F")).status, 400);
  // Names a method other than S256 and carries no challenge either.
  EXPECT_EQ(call(api, "GET", "/login?redirect_uri=norvan%3A%2F%2Fauth-callback&code_challenge_method=plain").status, 400);
  WebReply wrong = call(api, "POST", "/login", loginQuery() + "&username=demo&password=nope");
  EXPECT_EQ(wrong.status, 401);
  // A failed sign-in must not redirect, or the callback would be reached without a valid login.
  EXPECT_TRUE(wrong.location.empty());
  // Hostile values are escaped in the form.
  EXPECT_EQ(call(api, "GET", "/login?" + loginQuery() + "&x=%3Cscript%3E").body.find("<script>"), std::string::npos);
  // A path the API does not serve gives no reply at all, which is why this goes to Handle directly
  // and not through call.
  EXPECT_FALSE(api.Handle(WebRequest{"GET", "/elsewhere", "", "", "", ""}).has_value());
}

TEST(FakeControlWeb, ExchangeChecksTheVerifierOnce) {
  struct Case {
    const char* name;
    std::string verifier;
    int status;
  };
  for (const Case& c : {Case{"right verifier", std::string(kVerifier), 200}, Case{"wrong verifier", "x" + std::string(kVerifier), 400},
                        Case{"no verifier", "", 400}}) {
    // A fresh API and a fresh code for each case, so no case sees a code that another has used.
    WebApi api = makeApi();
    std::string code = login(api);
    Json req = {{"code", code}, {"codeVerifier", c.verifier}};
    WebReply r = call(api, "POST", "/api/auth/client/exchange-token", req.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Used once, whatever the outcome: a replay is refused with the duplicate text.
    WebReply again = call(api, "POST", "/api/auth/client/exchange-token", Json{{"code", code}, {"codeVerifier", kVerifier}}.dump());
    EXPECT_EQ(again.status, 409) << c.name;
    EXPECT_NE(body(again)["message"].get<std::string>().find("请勿重复请求"), std::string::npos);
  }
  WebApi api = makeApi();
  // Covers an empty body, cut-off JSON, an array in place of an object, a code of the wrong type
  // and a code never issued. The last gets 400 where a used code gets 409, so the server has to
  // tell the two apart.
  for (std::string junk : {"", "{", "[]", R"({"code":5})", R"({"code":"nope","codeVerifier":"x"})"}) {
    EXPECT_EQ(call(api, "POST", "/api/auth/client/exchange-token", junk).status, 400) << junk;
  }
}

// The access token lives for one second, so the checks up to the sleep have to finish within that
// second of the exchange.
TEST(FakeControlWeb, TokensRefreshRotateAndExpire) {
  WebApi api = makeApi(1);
  std::string code = login(api);
  Json p = body(call(api, "POST", "/api/auth/client/exchange-token", Json{{"code", code}, {"codeVerifier", kVerifier}}.dump()))["data"];
  EXPECT_EQ(p["userInfo"]["username"], "demo");
  EXPECT_EQ(p["expires_in"], 1);
  std::string token = p["token"], refresh = p["refreshToken"];
  EXPECT_TRUE(api.IsLiveAccessToken(token));
  EXPECT_EQ(body(call(api, "GET", "/api/user/profile", "", "Bearer " + token))["data"]["fullname"], "Demo");
  EXPECT_EQ(call(api, "GET", "/api/client/profile", "", "Bearer " + token).status, 400);  // no fingerprint
  EXPECT_EQ(body(call(api, "GET", "/api/client/profile?deviceFingerprint=f", "", "Bearer " + token))["data"]["virtualIp"], "100.90.128.10");
  EXPECT_EQ(body(call(api, "GET", "/api/app/my-apps", "", "Bearer " + token))["data"]["privateResources"].size(), 1u);
  EXPECT_EQ(call(api, "GET", "/api/app/my-apps", "", "Bearer junk").status, 401);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the one-second lifetime ends
  EXPECT_FALSE(api.IsLiveAccessToken(token));
  EXPECT_EQ(call(api, "GET", "/api/user/profile", "", "Bearer " + token).status, 401);

  // The refresh token still works after the access token has ended; that is what lets a client
  // carry on without a new login.
  WebReply r = call(api, "POST", "/api/auth/refresh-token", Json{{"refreshToken", refresh}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(api.IsLiveAccessToken(body(r)["data"]["token"].get<std::string>()));
  EXPECT_EQ(call(api, "POST", "/api/auth/refresh-token", Json{{"refreshToken", refresh}}.dump()).status, 401);  // rotated
  // An unreadable body counts as a missing token and gives 401, unlike the exchange, which answers
  // 400.
  EXPECT_EQ(call(api, "POST", "/api/auth/refresh-token", "not json").status, 401);
}

TEST(FakeControlWeb, SettingsChangeAtRunTime) {
  WebApi api = makeApi();
  EXPECT_EQ(call(api, "GET", "/api/public/branding").status, 404);
  EXPECT_EQ(call(api, "GET", "/downloads/desktop/version.json").status, 404);
  // Changes the settings of an API already in use; the two paths that gave 404 above must answer
  // without a new object.
  ASSERT_TRUE(api.Update(Json::parse(R"({"branding":{"global":{"org_name":"ACME"}},"version":{"desktop":{"version":"1.6.0"}}})")));
  EXPECT_EQ(body(call(api, "GET", "/api/public/branding"))["data"]["global"]["org_name"], "ACME");
  WebReply v = call(api, "GET", "/downloads/desktop/version.json");
  EXPECT_TRUE(v.cors);
  EXPECT_EQ(body(v)["desktop"]["version"], "1.6.0");
  // Settings that do not fit are refused: here a user without a username, below a lifetime that is
  // not a number.
  EXPECT_FALSE(api.Update(Json::parse(R"({"users":[{"password":"x"}]})")));
  EXPECT_FALSE(api.Update(Json::parse(R"({"tokenLifetime":"long"})")));
}

}  // namespace
}  // namespace norvan::fakecontrol
