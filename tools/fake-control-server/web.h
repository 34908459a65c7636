// The control server's web API for the desktop page: branding, the /login page of the
// browser sign-in (a form that redirects to norvan://auth-callback with a code bound to the
// PKCE challenge, checked when the code is exchanged), the code exchange, token refresh
// (rotating refresh tokens; the lifetime of access tokens is settable), the user's and the
// device's profile, the user's private resources and the desktop's version document.
//
// Threads: called from the server's I/O thread and from the admin endpoint; one mutex
// guards everything.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "websocket/messages.h"

namespace norvan::fakecontrol {

using websocket::Json;

struct WebUser {
  std::string id, username, password, fullname, email;
};

// What the web API serves; the "web" member of a scenario, changed at run time through the
// admin endpoint (POST /web with any subset of the members).
//   { "users": [{"username", "password", "fullname", "email", "id"}],
//     "branding": {...} or null, "profile": {...}, "apps": [...], "version": {...} or null,
//     "tokenLifetime": seconds }
struct WebSettings {
  std::vector<WebUser> users;
  Json branding = nullptr;
  Json profile = Json::object();
  Json apps = Json::array();
  Json version = nullptr;
  int64_t tokenLifetime = 36000;

  // Applies the members present in `patch`; errors name the offending member.
  Status Apply(const Json& patch);
};

struct WebRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string refreshHeader;  // X-Refresh-Token
  std::string contentType;
  std::string body;
};

struct WebReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::string location;  // for redirects
  bool cors = false;     // Access-Control-Allow-Origin: *
};

struct WebCounters {
  int logins = 0, exchanges = 0, refreshes = 0, profileReads = 0, appReads = 0;
};

class WebApi {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WebApi(WebSettings settings = {}) : settings_(std::move(settings)) {}

  // The answer for a web route, or nullopt when the path is none of them.
  std::optional<WebReply> Handle(const WebRequest& req);
  // Whether `token` is an access token this API issued that has not expired; the token
  // route accepts those in place of the client's secret.
  bool IsLiveAccessToken(std::string_view token);
  Status Update(const Json& patch);
  // Makes every access token expire now (refresh tokens stay valid).
  void ExpireAccessTokens();
  WebCounters Counters();

 private:
  struct Code {
    std::string challenge, username;
    Clock::time_point expires;
    bool used = false;
  };
  struct Access {
    std::string username;
    Clock::time_point expires;
  };

  WebReply loginPage(const std::map<std::string, std::string>& q, std::string_view error, int status);
  WebReply loginSubmit(const WebRequest& req);
  WebReply exchange(const WebRequest& req);
  WebReply refresh(const WebRequest& req);
  const WebUser* bearerUser(const WebRequest& req);
  Json issueTokens(const std::string& username);
  const WebUser* findUser(std::string_view username) const;

  std::mutex mu_;
  WebSettings settings_;
  std::map<std::string, Code> codes_;
  std::map<std::string, Access> access_;
  std::map<std::string, std::string> refresh_;  // refresh token -> user name
  WebCounters counters_;
};

}  // namespace norvan::fakecontrol
