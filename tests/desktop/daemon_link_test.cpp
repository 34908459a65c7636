// The daemon link against a stand-in daemon served by the API's own HTTP server on real
// local endpoints (Unix sockets here, named pipes in the Windows build under Wine).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/core/daemon_link.h"
#include "desktop/core/local_http.h"
#include "desktop/fakes.h"

namespace norvan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::TestEndpoint;

// These tests point a DaemonLink at one or two local endpoints and check which one it asks, which
// one it keeps and how failures turn into messages. The fixture only supplies the addresses;
// nothing listens on them until a test starts a FakeDaemon there. The LocalReplyTest cases need no
// endpoint: they check the request text and the reply parser directly on strings.
class DaemonLinkTest : public ::testing::Test {
 protected:
  norvan::testing::TempDir dir;
  std::string first = TestEndpoint(dir, "first");
  std::string second = TestEndpoint(dir, "second");
};

TEST_F(DaemonLinkTest, SecondCandidateAnswersAndIsRememberedForLaterRequests) {
  FakeDaemon onSecond(second);
  onSecond.On("GET", "/status", 200, R"({"connected":false})");
  onSecond.Start();
  // Nothing listens on the first candidate, so the link moves on to the second and makes it active
  // once it succeeds.
  DaemonLink link({first, second});

  auto r = link.Request("GET", "/status", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"connected":false})");
  EXPECT_EQ(link.ActiveSocketPath(), second);

  // A daemon appearing on the first endpoint now is not asked: the working one stays.
  FakeDaemon onFirst(first);
  onFirst.On("GET", "/status", 200, "{}");
  onFirst.Start();
  ASSERT_TRUE(link.Request("GET", "/status", std::nullopt));
  EXPECT_TRUE(onFirst.Seen().empty());
  // Both requests reached the second daemon, the later one without trying the first endpoint
  // again.
  EXPECT_EQ(onSecond.Seen().size(), 2u);
}

TEST_F(DaemonLinkTest, RefusalThroughTheActiveEndpointIsFinal) {
  FakeDaemon active(first), other(second);
  active.On("POST", "/connect", 409, "Already connected\n");
  other.On("POST", "/connect", 200, "{}");
  active.Start();
  other.Start();
  DaemonLink link({first, second});

  // A 409 is an answer, not a failed connection. Trying the next candidate after it could connect
  // a different daemon although the active one had refused.
  auto r = link.Request("POST", "/connect", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon request failed with status 409: Already connected\n");
  EXPECT_TRUE(other.Seen().empty());
  EXPECT_EQ(link.ActiveSocketPath(), first);
}

TEST_F(DaemonLinkTest, UnreachableAndFallbackRefusals) {
  DaemonLink link({first, second});
  auto none = link.Request("GET", "/status", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "无法连接到安全网络守护进程");

  // The fallback's refusal is reported, and the endpoint does not become active.
  FakeDaemon other(second);
  other.On("GET", "/status", 500, "broken\n");
  other.Start();
  auto refused = link.Request("GET", "/status", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "daemon request failed with status 500: broken\n");
  // The first candidate is the active path until another one succeeds, and a reply of 500 does not
  // count as success.
  EXPECT_EQ(link.ActiveSocketPath(), first);
}

TEST_F(DaemonLinkTest, SendsJsonBodiesAndDecodesTheStatus) {
  FakeDaemon daemon(first);
  daemon.On("PUT", "/metadata", 200, R"({"ok":true})");
  daemon.On("GET", "/status", 200, R"({"connected":true,"peers":{"a":1}})");
  daemon.Start();
  DaemonLink link({first});

  Json body = Json::object();
  body["fingerprint"] = Json::object({{"hostname", "h"}});
  body["postures"] = Json::object({{"diskEncrypted", false}});
  ASSERT_TRUE(link.Request("PUT", "/metadata", body));
  auto seen = daemon.Seen("PUT", "/metadata");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"fingerprint":{"hostname":"h"},"postures":{"diskEncrypted":false}})");

  // A timeout of zero does not mean giving up at once; the request still completes.
  auto status = link.GetStatusWithTimeout(0s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["peers"]["a"], 1);
}

TEST_F(DaemonLinkTest, StatusThatIsNotAnObjectIsAnError) {
  FakeDaemon daemon(first);
  daemon.Start();
  DaemonLink link({first});
  // The last three are valid JSON but not objects, and they are refused just like the text that
  // does not parse.
  for (std::string body : {"not json", "[1,2]", "null", "true"}) {
    daemon.On("GET", "/status", 200, body);
    EXPECT_FALSE(link.GetStatusWithTimeout(0s)) << body;
  }
}

TEST_F(DaemonLinkTest, SlowDaemonTimesOutAndHugeReplyIsRefused) {
  FakeDaemon daemon(first);
  daemon.On("GET", "/status", [](const api::Request&) {
    std::this_thread::sleep_for(1500ms);
    return api::Response{};
  });
  daemon.On("GET", "/logs", [](const api::Request&) {
    api::Response r;
    // One byte over the limit is the smallest body that must be refused.
    r.body.assign(kMaxReplyBodyBytes + 1, 'x');
    return r;
  });
  daemon.Start();
  DaemonLink link({first});

  auto start = MonoClock::now();
  auto slow = link.GetStatusWithTimeout(300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "无法连接到安全网络守护进程");
  // The handler sleeps for 1500 ms, so returning within 1200 ms shows that the link gave up by
  // itself rather than waiting for the reply.
  EXPECT_LT(MonoClock::now() - start, 1200ms);

  // The long timeout leaves the size of the reply, not its speed, as the reason for the failure.
  // The caller sees the same message as for an unreachable daemon.
  auto huge = link.Request("GET", "/logs", std::nullopt, 10s);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "无法连接到安全网络守护进程");
}

// Replies as they may arrive from a broken or hostile daemon: each is parsed or refused, and
// none is taken for more than it is.
TEST(LocalReplyTest, ParsesOrRefusesEachReply) {
  // The status and body are compared only when ok is true.
  struct Case {
    std::string raw;
    bool ok;
    int status;
    std::string body;
  };
  // The value alone is as long as the limit, so the header as a whole exceeds it.
  std::string longHeader = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxReplyHeaderBytes, 'a') + "\r\n\r\n";
  // A stated length must be met: 18 matches "Already connected" plus its newline, while 10 with
  // only two bytes present means a cut-off reply. Without a length, the body runs to the end of
  // the input. Negative and oversized lengths are refused.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, 200, "{}"},
      {"HTTP/1.1 409 Conflict\r\nContent-Length: 18\r\n\r\nAlready connected\n", true, 409, "Already connected\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true, 200, "{}"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true, 200, "until the end"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", false, 0, ""},   // cut off
      {"HTTP/1.1 200 OK\r\nContent-Le", false, 0, ""},                     // cut off in the header
      {"", false, 0, ""},
      {"not http at all\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false, 0, ""},
      {longHeader, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseLocalReply(c.raw);
    // This has to be an ASSERT, because the lines below read the reply and must not run when there
    // is none.
    ASSERT_EQ(r.has_value(), c.ok) << c.raw.substr(0, 60);
    if (!c.ok) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(LocalReplyTest, RequestText) {
  // A GET without a body has no Content-Length, whereas a POST without one states 0. "Connection:
  // close" makes the end of the stream mark the end of a reply that gives no length.
  EXPECT_EQ(FormatLocalRequest("GET", "/status", std::nullopt),
            "GET /status HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(FormatLocalRequest("POST", "/disconnect", std::nullopt),
            "POST /disconnect HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
            "0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(FormatLocalRequest("PUT", "/metadata", std::string("{}")),
            "PUT /metadata HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
            "2\r\nConnection: close\r\n\r\n{}");
}

}  // namespace
}  // namespace norvan::desktop
