// The shared libcurl exchange against a scripted loopback server: what its callers' own tests
// do not reach (the body limit, the last response's headers, a cancelled or refused exchange).
#include "websocket/http_transfer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/scripted_http_server.h"

namespace norvan::websocket {
namespace {

using norvan::testing::reply;
using norvan::testing::ScriptedServer;
using namespace std::chrono_literals;

class HttpTransferTest : public ::testing::Test {
 protected:
  norvan::testing::ScopedEnv noProxy{"NO_PROXY", "*"};
};

TEST_F(HttpTransferTest, AnswersCarryTheLastResponsesStatusHeadersAndBody) {
  ScriptedServer target({reply("404 Not Found", "gone", "X-Trace: 7 \r\n")});
  ScriptedServer redirect({"HTTP/1.1 302 Found\r\nLocation: " + target.URL("/b") +
                           "\r\nX-Hop: 1\r\nContent-Length: 0\r\n\r\n"});
  auto r = PerformHttp({.url = redirect.URL("/a"), .headers = {{"X-Empty", ""}}, .timeout = 5s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->body, "gone");
  EXPECT_TRUE(r->headersEndedAt.has_value());
  EXPECT_TRUE(r->redirectTo.empty());
  using Header = std::pair<std::string, std::string>;
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), Header{"X-Trace", "7"}), r->headers.end());
  EXPECT_EQ(std::find(r->headers.begin(), r->headers.end(), Header{"X-Hop", "1"}), r->headers.end());
  // An empty header value is sent, not dropped.
  EXPECT_NE(redirect.Requests().at(0).find("\r\nX-Empty:\r\n"), std::string::npos) << redirect.Requests().at(0);

  // Not followed, the redirect is the answer and names its target.
  auto stay = PerformHttp({.url = redirect.URL("/a"), .followRedirects = false, .timeout = 5s});
  ASSERT_TRUE(stay) << stay.error().message();
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->redirectTo, target.URL("/b"));
}

TEST_F(HttpTransferTest, ABodyOverTheLimitFailsButNeedNotBeReadAtAll) {
  ScriptedServer server({reply("200 OK", std::string(5000, 'x'))});
  auto big = PerformHttp({.url = server.URL(), .timeout = 5s, .maxBodyBytes = 4096});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "response body larger than 4096 bytes");

  auto headersOnly = PerformHttp({.url = server.URL(), .timeout = 5s, .maxBodyBytes = 16, .stopAtBody = true});
  ASSERT_TRUE(headersOnly) << headersOnly.error().message();
  EXPECT_EQ(headersOnly->status, 200);
  EXPECT_TRUE(headersOnly->body.empty());
  EXPECT_TRUE(headersOnly->headersEndedAt.has_value());
}

TEST_F(HttpTransferTest, FailuresGiveTheBareReason) {
  auto refused = PerformHttp({.url = "http://127.0.0.1:1/", .timeout = 5s});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("127.0.0.1 port 1"), std::string::npos) << refused.error().message();
  EXPECT_EQ(refused.error().As<CertificateProblem>(), nullptr);

  auto canceled = WithCancel(Context::Background());
  canceled.cancel();
  auto early = PerformHttp({.url = "http://127.0.0.1:1/", .cancel = canceled.ctx});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "context canceled");
  EXPECT_TRUE(early.error().Is(ErrorKind::Canceled));

  EXPECT_FALSE(PerformHttp({.url = "ftp://127.0.0.1:1/", .timeout = 5s}));
}

}  // namespace
}  // namespace norvan::websocket
