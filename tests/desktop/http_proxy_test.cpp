// The page's HTTP client against a plain TCP server on the loopback address that records each
// request and answers with scripted bytes.
#include <gtest/gtest.h>

#include "desktop/core/http_proxy.h"
#include "support/scoped_env.h"
#include "support/scripted_http_server.h"

namespace norvan::desktop {
namespace {

using namespace std::chrono_literals;
using norvan::testing::reply;
using norvan::testing::ScriptedServer;

// The member is constructed before each test body runs, so the variable is in place before the
// first request.
class HttpRequestTest : public ::testing::Test {
 protected:
  // The tests talk to the loopback address directly, whatever proxy the machine has set.
  norvan::testing::ScopedEnv noProxy{"NO_PROXY", "*"};
};

TEST_F(HttpRequestTest, SendsTheRequestAsTheMapSaysAndDecodesTheReply) {
  ScriptedServer server({reply("201 Created", R"({"id":7})")});
  Json req = Json::parse(R"({"method":"POST","data":{"name":"x"},
      "headers":{"Authorization":"Bearer t","content-type":"application/vnd.x+json","X-Count":3}})");
  // Added after parsing because the address is known only once the server exists.
  req["url"] = server.URL("/api/items");
  auto r = HttpRequest(req, "norvan-desktop/1.5.2 (linux; amd64)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json::parse(R"({"status":201,"statusText":"201 Created","data":{"id":7}})"));
  std::string seen = server.Requests().at(0);
  EXPECT_TRUE(seen.starts_with("POST /api/items HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer t\r\n"), std::string::npos);
  // Header names go out in the spelling given. The search is case-sensitive, so the check below
  // can tell this header from the default one, which must give way even though the spelling
  // differs.
  EXPECT_NE(seen.find("content-type: application/vnd.x+json\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("Content-Type: application/json"), std::string::npos) << "the given header replaces it";
  // A number as header value is sent as its text.
  EXPECT_NE(seen.find("X-Count: 3\r\n"), std::string::npos);
  EXPECT_NE(seen.find("User-Agent: norvan-desktop/1.5.2 (linux; amd64)\r\n"), std::string::npos);
  // Structured data is serialised without added spaces and follows directly after the blank line
  // that ends the headers.
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"name\":\"x\"}")) << seen;
}

// An HTTP error status is still a reply, so the call succeeds and passes on the 502. A body that
// is not JSON comes back as a plain string.
TEST_F(HttpRequestTest, ErrorStatusesAndTextBodiesAreResults) {
  ScriptedServer server({reply("502 Bad Gateway", "<html>upstream down</html>", "Content-Type: text/html\r\n")});
  auto r = HttpRequest(Json::object({{"url", server.URL()}, {"data", "raw text"}}), "ua");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["status"], 502);
  EXPECT_EQ((*r)["statusText"], "502 Bad Gateway");
  EXPECT_EQ((*r)["data"], "<html>upstream down</html>");
  std::string seen = server.Requests().at(0);
  // Without a method the request is a GET, even when it carries data.
  EXPECT_TRUE(seen.starts_with("GET / HTTP/1.1\r\n")) << seen;
  // String data is sent as it is; serialised as JSON it would end with a quotation mark.
  EXPECT_TRUE(seen.ends_with("raw text"));
  EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos);
}

// The number as method gives GET, the string in place of a header map adds no headers, and an
// empty reply body becomes an empty string rather than null.
TEST_F(HttpRequestTest, MembersOfTheWrongTypeFallBackToTheirDefaults) {
  ScriptedServer server({reply("200 OK", "")});
  auto r = HttpRequest(Json::object({{"url", server.URL("/x")}, {"method", 7}, {"headers", "Authorization: x"},
                                     {"data", nullptr}}),
                       "ua");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json::parse(R"({"status":200,"statusText":"200 OK","data":""})"));
  std::string seen = server.Requests().at(0);
  EXPECT_TRUE(seen.starts_with("GET /x HTTP/1.1\r\n")) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos);
}

TEST_F(HttpRequestTest, FollowsRedirectsWithinTheWeb) {
  // The target is created first because its address is written into the redirect's reply.
  ScriptedServer target({reply("200 OK", "[1]")});
  ScriptedServer redirect({"HTTP/1.1 302 Found\r\nLocation: " + target.URL("/final") +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  auto r = HttpRequest(Json::object({{"url", redirect.URL()}}), "ua");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["data"], Json::parse("[1]"));

  // A redirect is held to web addresses as well: a Location with the file scheme makes the whole
  // call fail instead of reading a local file.
  ScriptedServer toFile({"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_FALSE(HttpRequest(Json::object({{"url", toFile.URL()}}), "ua"));
}

// Line breaks in a method or header value would add lines of their own to the request, so these
// are rejected before sending. A connection attempt to port 1 would instead fail with the "Get
// ..." message checked in the next test, so the expected texts also show that nothing was sent.
TEST_F(HttpRequestTest, RefusesWhatCannotBeSentSafely) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "url不能为空"},
      {Json::object({{"url", 5}}), "url不能为空"},
      {Json(nullptr), "url不能为空"},
      {Json::object({{"url", "file:///etc/passwd"}}), "unsupported protocol scheme \"file\""},
      {Json::object({{"url", "http://127.0.0.1:1/"}, {"method", "GET /x HTTP/1.1\r\n"}}), "net/http: invalid method"},
      {Json::object({{"url", "http://127.0.0.1:1/"}, {"headers", {{"X", "a\r\nInjected: 1"}}}}),
       "net/http: invalid header field value for \"X\""},
      {Json::object({{"url", "http://127.0.0.1:1/"}, {"headers", {{"Bad Name", "a"}}}}),
       "net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& [req, want] : cases) {
    auto r = HttpRequest(req, "ua");
    ASSERT_FALSE(r) << req.dump();
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
}

TEST_F(HttpRequestTest, TransportFailuresAreErrors) {
  auto refused = HttpRequest(Json::object({{"url", "http://127.0.0.1:1/x"}}), "ua");
  ASSERT_FALSE(refused);
  // Only the start is compared: the method in title case and the quoted address. The reason after
  // it is left open.
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:1/x\": ")) << refused.error().message();

  // The reply promises 100 bytes but delivers 9 before the connection ends. That has to be an
  // error, not a result with a partial body.
  ScriptedServer cut({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial"});
  EXPECT_FALSE(HttpRequest(Json::object({{"url", cut.URL()}}), "ua"));

  // A server that never answers is given up at the time-out.
  ScriptedServer silent({""});
  auto start = MonoClock::now();
  (void)HttpRequest(Json::object({{"url", silent.URL()}}), "ua", 500ms);
  // The limit passed is 500 ms; the bound of 3 s leaves room for a slow machine while still
  // catching a time-out that is ignored.
  EXPECT_LT(MonoClock::now() - start, 3s);
}

}  // namespace
}  // namespace norvan::desktop
