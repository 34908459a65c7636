#include "websocket/url.h"

#include <gtest/gtest.h>

namespace norvan::websocket {
namespace {

TEST(URL, TokenBaseAndWebSocketURLFollowTheEndpoint) {
  struct Case {
    std::string endpoint;
    std::string base;
    std::string ws;
  } cases[] = {
      {"https://control.example.com", "https://control.example.com",
       "wss://control.example.com/api/ws?clientType=client&token=t%2B1"},
      {"https://control.example.com/base/", "https://control.example.com/base",
       "wss://control.example.com/api/ws?clientType=client&token=t%2B1"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/ws?clientType=client&token=t%2B1"},
      {"custom://h:9", "custom://h:9", "wss://h:9/api/ws?clientType=client&token=t%2B1"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x", "wss://[::1]:8443/api/ws?clientType=client&token=t%2B1"},
  };
  for (const auto& c : cases) {
    auto base = BaseURL(c.endpoint);
    ASSERT_TRUE(base) << c.endpoint;
    EXPECT_EQ(*base, c.base);
    auto ws = WebSocketURL(c.endpoint, "client", "t+1", "");
    ASSERT_TRUE(ws) << c.endpoint;
    EXPECT_EQ(*ws, c.ws);
  }
  EXPECT_EQ(*WebSocketURL("https://h", "client", "tok", "user token/&"),
            "wss://h/api/ws?clientType=client&token=tok&userToken=user+token%2F%26");
  EXPECT_TRUE(BaseURL("not a url").error().message().starts_with("failed to parse base URL: "));
  EXPECT_TRUE(WebSocketURL("", "client", "t", "").error().message().starts_with("failed to parse WebSocket URL: "));
}

TEST(URL, ProxyChoiceFollowsTheEnvironmentRules) {
  ProxyEnvironment env{"http://plain-proxy:3128", "secure-proxy:8080",
                       "internal.example, .corp.example,10.0.0.0/8, 192.0.2.7, api.example:8443"};
  struct Case {
    std::string scheme, host;
    uint16_t port;
    std::optional<std::string> want;
  } cases[] = {
      {"https", "control.example.com", 443, "http://secure-proxy:8080"},
      {"wss", "control.example.com", 443, "http://secure-proxy:8080"},
      {"ws", "control.example.com", 80, "http://plain-proxy:3128"},
      {"http", "control.example.com", 80, "http://plain-proxy:3128"},
      {"https", "localhost", 443, std::nullopt},
      {"https", "127.0.0.1", 443, std::nullopt},
      {"https", "::1", 443, std::nullopt},
      {"https", "internal.example", 443, std::nullopt},
      {"https", "a.internal.example", 443, std::nullopt},
      {"https", "notinternal.example", 443, "http://secure-proxy:8080"},
      {"https", "corp.example", 443, "http://secure-proxy:8080"},
      {"https", "x.corp.example", 443, std::nullopt},
      {"https", "10.1.2.3", 443, std::nullopt},
      {"https", "192.0.2.7", 443, std::nullopt},
      {"https", "api.example", 8443, std::nullopt},
      {"https", "api.example", 443, "http://secure-proxy:8080"},
      {"ftp", "control.example.com", 21, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(env, c.scheme, c.host, c.port), c.want) << c.scheme << "://" << c.host << ":" << c.port;
  }
  EXPECT_EQ(ProxyFor(ProxyEnvironment{"p:1", "p:2", "*"}, "https", "h", 443), std::nullopt);
  EXPECT_EQ(ProxyFor(ProxyEnvironment{}, "https", "h", 443), std::nullopt);
}

TEST(URL, ParsesProxyCredentials) {
  auto u = ParseURL("http://user:p%40ss@proxy.example:3128");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "proxy.example");
  EXPECT_EQ(u->EffectivePort(), 3128);
  EXPECT_EQ(ParseURL("wss://h")->EffectivePort(), 443);
}

}  // namespace
}  // namespace norvan::websocket
