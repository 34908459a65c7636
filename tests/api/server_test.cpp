// The API served over real sockets: a Unix socket in a temporary directory and TCP on the
// loopback address, driven by a plain HTTP client and by curl.
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/http_client.h"
#include "logger/logger.h"
#include "logger/ring.h"
#include "network/settings.h"

namespace norvan::api {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using testing::Do;
using testing::Exchange;
using testing::Reply;

namespace fs = std::filesystem;

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Each test object gets its own directory, so socket paths do not collide between tests or between
// runs. The destructor removes everything left inside, including a socket file that a server did
// not unlink.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so the template must be a writable array. The name it
    // returns points into this local buffer, which is why it is copied into a std::string member.
    char tmpl[] = "/tmp/norvan-api-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Holds one API on a Unix socket. SetUp builds the server but does not start it, so that a test
// can install handlers first and then call Start with the limits it needs.
class ServerTest : public ::testing::Test {
 protected:
  // The log output, the network settings and the log ring belong to the whole process, so they are
  // reset here. Values left by an earlier test would otherwise show up in the exact /status body
  // or in the /logs counts.
  void SetUp() override {
    logger::SetOutput(log_);
    network::ClearNetworkSettings();
    logger::GlobalLogBuffer().Clear();
    socket_ = dir_.File("api.sock");
    api_ = API::NewAPISocket(socket_);
  }
  // Destroys the server while the log writer and the directory are still alive.
  void TearDown() override { api_.reset(); }

  // Limits and access policy go in before the server starts. A failed ASSERT here leaves only this
  // helper, and the calling test carries on. It can be called again after Stop, as the socket
  // removal test does.
  void Start(const ServerLimits& limits = {}) {
    api_->SetServerLimits(limits);
    // The test's own group may drive the daemon when the tests do not run as root.
    api_->SetAccessPolicy({.operatorsGroupID = ::getgid()});
    auto st = api_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string where() const { return "unix:" + socket_; }
  // Each call opens a fresh connection. When dialling or sending fails, or the reply is cut short,
  // the result is an empty Reply with status 0, so the failure appears as a wrong status. POST and
  // PUT get a JSON content type and a length even with an empty body.
  Reply Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Do(where(), method, target, body);
  }

  // Members are destroyed in reverse order, so the directory is declared first and outlives the
  // server whose socket lies in it.
  TempDir dir_;
  std::string socket_;
  std::shared_ptr<logger::StringWriter> log_ = std::make_shared<logger::StringWriter>();
  std::unique_ptr<API> api_;
};

// Replies that need no callback, or whose callback is missing.
TEST_F(ServerTest, RoutesWithoutHandlers) {
  Start();
  // The rows also pin the order of checks. Power mode "Normal" gives 400 while "low" gives 501, so
  // the body is validated before the missing handler is noticed. A missing handler is no error for
  // connect, disconnect, metadata and exit, which answer with success. An unknown path gives 404,
  // and a known path with the wrong method gives 405.
  struct {
    std::string method, target, body;
    int status;
    std::string_view type;
    std::string reply;
  } cases[] = {
      {"GET", "/health", "", 200, kJSON, "{\"status\":\"ok\"}\n"},
      {"GET", "http://localhost/health", "", 200, kJSON, "{\"status\":\"ok\"}\n"},
      {"GET", "/nope", "", 404, kText, "404 page not found\n"},
      {"GET", "/health/", "", 404, kText, "404 page not found\n"},
      {"GET", "/connect", "", 405, kText, "Method not allowed\n"},
      {"POST", "/health", "", 405, kText, "Method not allowed\n"},
      {"PUT", "/logs", "", 405, kText, "Method not allowed\n"},
      {"POST", "/connect", R"({"id":"a","endpoint":"https://x"})", 400, kText,
       "Missing required fields: id, secret, and endpoint must be provided\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s")", 400, kText, "Invalid request: unexpected EOF\n"},
      {"POST", "/connect", "not json", 400, kText,
       "Invalid request: invalid character 'o' in literal null (expecting 'u')\n"},
      {"POST", "/connect", R"({"id":1})", 400, kText,
       "Invalid request: json: cannot unmarshal number into Go struct field ConnectionRequest.id of type string\n"},
      {"POST", "/power-mode", R"({"mode":"Normal"})", 400, kText,
       "Invalid power mode: must be 'normal' or 'low'\n"},
      {"POST", "/power-mode", R"({"mode":5})", 400, kText,
       "Invalid request body: json: cannot unmarshal number into Go struct field PowerModeRequest.mode of type string\n"},
      {"POST", "/power-mode", R"({"mode":"low"})", 501, kText, "Power mode handler not configured\n"},
      {"POST", "/jit-connect", R"({"site":"1","resource":"r"})", 400, kText,
       "Ambiguous request: provide either site or resource, not both\n"},
      {"POST", "/jit-connect", "{}", 400, kText,
       "Missing required field: either site or resource must be provided\n"},
      {"POST", "/jit-connect", R"({"Site":"1"})", 501, kText, "JIT connect handler not configured\n"},
      {"POST", "/rebind", "", 501, kText, "Rebind handler not configured\n"},
      {"GET", "/diagnose", "", 501, kText, "Diagnose handler not configured\n"},
      {"POST", "/diagnose", "", 501, kText, "Diagnose handler not configured\n"},
      {"GET", "/routing/rules", "", 501, kText, "Routing rules handler not configured\n"},
      {"POST", "/user-token", R"({"userToken":" \t "})", 400, kText, "userToken is required\n"},
      {"POST", "/user-token", R"({"userToken":"t"})", 503, kText, "handler not registered\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"e"})", 202, kJSON,
       "{\"status\":\"connection request accepted\"}\n"},
      {"POST", "/disconnect", "", 200, kJSON, "{\"status\":\"disconnect initiated\"}\n"},
      {"PUT", "/metadata", "{}", 200, kJSON, "{\"status\":\"metadata updated\"}\n"},
      {"POST", "/exit", "", 200, kJSON, "{\"status\":\"shutdown initiated\"}\n"},
  };
  for (const auto& c : cases) {
    // Adds the row to every failure message raised in this iteration; without it a failed check
    // would not tell which row it came from.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // Parse stores header names in lower case, so the lookup must use lower case too. A missing
    // header yields an empty string and fails the comparison.
    EXPECT_EQ(r.headers["content-type"], c.type);
    EXPECT_EQ(r.body, c.reply);
  }
}

// The handler runs on a server thread and reads `result` by reference, so the test can change its
// outcome between calls. Reading `seen` after the reply is in order because the reply depends on
// what the handler returned.
TEST_F(ServerTest, ConnectChecksStateAndPassesTheRequest) {
  std::mutex mu;
  std::vector<ConnectionRequest> seen;
  Status result;
  // The seven callbacks are told apart by position only: connect, metadata, disconnect, exit,
  // rebind, power mode, JIT connect. A nullptr leaves that slot without a handler.
  api_->SetHandlers(
      [&](const ConnectionRequest& r) {
        std::lock_guard lock(mu);
        seen.push_back(r);
        return result;
      },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  Start();
  // "ID" and "Endpoint" differ in case from the lower-case keys used elsewhere, and "extra" is an
  // unknown field. Keys are matched without regard to case and unknown ones are skipped, so the
  // request must still be accepted.
  const std::string body =
      R"({"ID":"client-1","secret":"s3cret","Endpoint":"https://ctl.example","extra":1,)"
      R"("matchDomains":["corp.example"],"pingInterval":"3s","fingerprint":{"os":"linux"}})";

  EXPECT_EQ(Call("POST", "/connect", body).status, 202);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ID, "client-1");
  EXPECT_EQ(seen[0].Secret, "s3cret");
  EXPECT_EQ(seen[0].Endpoint, "https://ctl.example");
  EXPECT_EQ(seen[0].MatchDomains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(seen[0].PingInterval, "3s");
  EXPECT_EQ(seen[0].Fingerprint, json({{"os", "linux"}}));
  EXPECT_EQ(log_->Text().find("s3cret"), std::string::npos) << "the secret is never logged";

  // Connected and not terminated: refused before the body is even decoded.
  api_->SetConnectionStatus(true);
  Reply busy = Call("POST", "/connect", "garbage");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Already connected to a server. Disconnect first before connecting again.\n");
  // The connected flag is still set here. Being terminated as well is what lets a new connect
  // through.
  api_->SetTerminated(true);
  EXPECT_EQ(Call("POST", "/connect", body).status, 202);

  // Both flags are unchanged, so the request passes the state check again and the 500 can only
  // come from the handler's own error.
  result = Fail("tunnel start failed");
  Reply failed = Call("POST", "/connect", body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Connection failed: tunnel start failed\n");
}

// The body is compared byte for byte, so key order counts, and so does the absence of the trailing
// newline that the other JSON replies carry. The empty networkSettings object relies on the reset
// in SetUp.
TEST_F(ServerTest, StatusBeforeAnyConnection) {
  Start();
  Reply r = Call("GET", "/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], kJSON);
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(r.body, R"({"connected":false,"registered":false,"terminated":false,"networkSettings":{},)"
                    R"("txBytes":0,"rxBytes":0})");
}

TEST_F(ServerTest, DisconnectResetsStateOnlyWhenTheHandlerSucceeds) {
  Status result = Fail("engine busy");
  int calls = 0;
  // Captures `result` by reference: the first call fails and the second succeeds without
  // installing another handler.
  api_->SetHandlers(nullptr, nullptr, [&] { ++calls; return result; }, nullptr, nullptr, nullptr, nullptr);
  Start();
  api_->SetConnectionStatus(true);
  api_->SetRegistered(true);
  api_->SetClientError("E", "m");

  Reply r = Call("POST", "/disconnect");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Disconnect failed: engine busy\n");
  // A failed disconnect must leave the flags and the stored client error as they were, since the
  // tunnel may still be up.
  EXPECT_TRUE(api_->GetStatus().Connected);
  EXPECT_TRUE(api_->GetStatus().ClientError);

  result = {};
  // Sets the third flag as well, so that the check below sees all three go from true to false.
  api_->SetTerminated(true);
  EXPECT_EQ(Call("POST", "/disconnect").status, 200);
  StatusResponse s = api_->GetStatus();
  EXPECT_FALSE(s.Connected || s.Registered || s.Terminated);
  EXPECT_FALSE(s.ClientError);
  EXPECT_EQ(calls, 2);
}

TEST_F(ServerTest, HandlersGetTheirArgumentsAndFailuresBecomeErrors) {
  std::string mode, site, resource, token;
  int rebinds = 0;
  Status fail = Fail("boom");
  api_->SetHandlers(
      nullptr, [&](const MetadataChangeRequest&) { return fail; }, nullptr, nullptr,
      [&] { return ++rebinds == 1 ? Status() : fail; },
      [&](const PowerModeRequest& r) {
        mode = r.Mode;
        return Status();
      },
      [&](const JITConnectionRequest& r) {
        site = r.Site;
        resource = r.Resource;
        return Status();
      });
  api_->SetUserTokenHandler([&](const std::string& t) {
    token = t;
    return t == "bad" ? fail : Status();
  });
  api_->SetRoutingRulesHandler([] { return nlohmann::ordered_json{{"rules", json::array()}}; });
  Start();

  Reply r = Call("POST", "/power-mode", R"({"mode":"low"})");
  EXPECT_EQ(r.body, "{\"status\":\"power mode changed to low successfully\"}\n");
  EXPECT_EQ(mode, "low");
  r = Call("POST", "/jit-connect", R"({"resource":"db"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"status\":\"JIT connection request accepted\"}\n");
  EXPECT_EQ(resource, "db");
  EXPECT_EQ(site, "");
  EXPECT_EQ(Call("POST", "/user-token", R"({"userToken":"  tok  "})").body,
            "{\"status\":\"user token updated\"}\n");
  // The handler receives the token with the surrounding spaces removed: "  tok  " arrives as
  // "tok". The same trimming is why a token of blanks is rejected as missing in the routing table.
  EXPECT_EQ(token, "tok");
  r = Call("POST", "/user-token", R"({"userToken":"bad"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "boom\n");
  EXPECT_EQ(Call("POST", "/rebind").body, "{\"status\":\"socket rebound successfully\"}\n");
  r = Call("POST", "/rebind");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Rebind failed: boom\n");
  // A failing metadata handler does not change the answer.
  r = Call("PUT", "/metadata", R"({"fingerprint":{"b":"x","a":1}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Call("GET", "/routing/rules").body, "{\"rules\":[]}\n");

  std::string log = log_->Text();
  EXPECT_NE(log.find("Received power mode change request via API: mode=low"), std::string::npos);
  EXPECT_NE(log.find("Received JIT connection request via API: resource=db"), std::string::npos);
  EXPECT_NE(log.find("Received rebind request via API"), std::string::npos);
  // The fingerprint was sent as b then a but is logged with its keys sorted, which keeps the line
  // the same whatever order the caller used.
  EXPECT_NE(log.find("Received metadata change request via API: {map[a:1 b:x] map[]}"), std::string::npos);
}

// The exit handler runs on another thread, after the reply. The mutex guards `calledAt`, and the
// condition variable wakes the test once it is set.
TEST_F(ServerTest, ExitAnswersFirstAndCallsTheHandlerLater) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<MonoTime> calledAt;
  api_->SetHandlers(nullptr, nullptr, nullptr,
                    [&] {
                      std::lock_guard lock(mu);
                      calledAt = MonoClock::now();
                      cv.notify_all();
                      return Fail("already stopping");
                    },
                    nullptr, nullptr, nullptr);
  Start();
  Reply r = Call("POST", "/exit");
  MonoTime answered = MonoClock::now();
  EXPECT_EQ(r.body, "{\"status\":\"shutdown initiated\"}\n");
  // The lock is held while checking that the handler has not run yet; wait_for then releases it so
  // that the handler can record its time.
  std::unique_lock lock(mu);
  EXPECT_FALSE(calledAt) << "the handler must not run before the answer is out";
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calledAt.has_value(); }));
  // `answered` is taken after the client has read the whole reply, so the measured gap is somewhat
  // shorter than the server's own delay. The bound has to leave room for that.
  EXPECT_GE(*calledAt - answered, 90ms);
  lock.unlock();
  // The handler notifies before it returns, and its error can only be logged after it returns. The
  // test counts on Stop to let that finish before the log is read.
  api_->Stop();
  EXPECT_NE(log_->Text().find("Exit handler failed: already stopping"), std::string::npos);
}

// The first handler blocks on its context for up to 10 s and reports through the promise whether
// it was cancelled. A promise can be set only once, so that handler is replaced before the next
// diagnose request.
TEST_F(ServerTest, DiagnoseContextEndsWhenTheClientGoesAway) {
  std::promise<bool> canceled;
  api_->SetDiagnosticHandler([&](const ContextPtr& ctx) -> Result<nlohmann::ordered_json> {
    canceled.set_value(ctx->WaitFor(10s));
    return Fail("gone");
  });
  Start();
  {
    auto fd = testing::Dial(where());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(testing::SendAll(fd->get(), testing::FormatRequest("GET", "/diagnose")));
    // Gives the server time to read the request and enter the handler. Leaving the block then
    // closes the descriptor, which is the hang-up under test.
    std::this_thread::sleep_for(50ms);
  }  // hang up while the handler runs
  auto result = canceled.get_future();
  // The wait is shorter than the handler's 10 s, so a context that is not cancelled fails here
  // instead of being taken for a slow cancellation.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());

  api_->SetDiagnosticHandler([](const ContextPtr&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"ok", true}};
  });
  EXPECT_EQ(Call("GET", "/diagnose").body, "{\"ok\":true}\n");
  api_->SetDiagnosticHandler([](const ContextPtr&) -> Result<nlohmann::ordered_json> { return Fail("no tunnel"); });
  Reply r = Call("POST", "/diagnose");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Diagnosis failed: no tunnel\n");
}

TEST_F(ServerTest, LogsListExportAndClear) {
  Start();
  auto& ring = logger::GlobalLogBuffer();
  for (int i = 0; i < 1100; ++i) ring.Push(i % 2 ? "info" : "debug", fmt::format("line {}", i));

  json all = json::parse(Call("GET", "/logs?limit=0").body);
  // A limit of 0 and one that is not a number both fall back to 200 entries, and the newest entry
  // comes last.
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.back()["message"], "line 1099");
  EXPECT_EQ(json::parse(Call("GET", "/logs?limit=abc").body).size(), 200u);
  json five = json::parse(Call("GET", "/logs?limit=5&level=info").body);
  ASSERT_EQ(five.size(), 5u);
  for (const auto& e : five) EXPECT_EQ(e["level"], "info");

  // All three forms must give the same export. The last one shows that a limit has no effect on
  // it: 1000 lines come back, not 3.
  for (std::string target : {"/logs/export", "/logs?export=true", "/logs/export?limit=3"}) {
    SCOPED_TRACE(target);
    Reply r = Call("GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], kText);
    EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=norvan-client.log");
    std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(DEBUG|INFO)\] line \d+)");
    std::istringstream in(r.body);
    int count = 0;
    // getline drops the newline, so the pattern matches the line alone. The counter moves on after
    // each matched line, and the ASSERT stops at the first line that does not fit.
    for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, 1000);
    EXPECT_TRUE(r.body.ends_with("] [INFO] line 1099\n"));
  }
  EXPECT_EQ(Call("GET", "/logs?export=false&limit=1").body.front(), '[');

  Reply cleared = Call("DELETE", "/logs");
  EXPECT_EQ(cleared.body, "{\"status\":\"logs cleared\"}\n");
  // An empty list also shows that neither the clearing nor this request adds an entry of its own
  // to the ring.
  EXPECT_EQ(Call("GET", "/logs").body, "[]\n");
  ring.Push("info", "again");
  EXPECT_EQ(Call("POST", "/logs/export").body, "{\"status\":\"logs cleared\"}\n");
  EXPECT_EQ(Call("GET", "/logs/export").body, "");
}

// Several rows do not ask for the connection to be closed, yet Exchange reads until it ends. They
// therefore also check that the server hangs up by itself after such an error.
TEST_F(ServerTest, HostileRequestsGetErrorsAndChangeNothing) {
  ServerLimits limits;
  limits.maxBodyBytes = 1024;
  limits.maxHeaderBytes = 2048;
  Start(limits);
  // The sizes straddle the limits set above. A length of 1025 is one over 1024 and is refused from
  // the header alone, as no body follows. The chunk size 800 is hexadecimal for 2048 bytes. The
  // last row needs the `s` suffix: without it the string would stop at the zero byte, and the
  // server would wait for the rest of the 5 bytes.
  struct {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /status HTTP/9.9\r\n\r\n", 400},
      {"GET status HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"GET /st%zztus HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"POST /connect HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
      {"POST /connect HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /connect HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n0\r\n\r\n", 413},
      {"GET /status HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431},
      {"POST /connect HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\n\xff\xfe\x00\x01\x02"s, 400},
  };
  for (const auto& c : cases) {
    // Some rows run to thousands of bytes, so only the start goes into failure messages.
    SCOPED_TRACE(c.raw.substr(0, 60));
    Reply r = Exchange(where(), c.raw);
    EXPECT_EQ(r.status, c.status);
  }
  Reply big = Exchange(where(), "POST /connect HTTP/1.1\r\nContent-Length: 1025\r\n\r\n");
  EXPECT_EQ(big.body, "Request body too large\n");
  EXPECT_EQ(Call("GET", "/status").status, 200) << "the server still serves";
  EXPECT_FALSE(api_->GetStatus().Connected);
}

TEST_F(ServerTest, DefaultBodyLimitIsOneMebibyte) {
  Start();
  // 1 << 20 is 1048576 bytes. The first two become "{}" and the rest stay spaces, which JSON
  // allows after a value, so the body is valid at exactly the limit. One more space makes 1048577
  // and must give 413.
  std::string justFits(1 << 20, ' ');
  justFits.replace(0, 2, "{}");
  EXPECT_EQ(Call("POST", "/connect", justFits).status, 400);  // read whole; fields missing
  Reply tooBig = Call("POST", "/connect", justFits + " ");
  EXPECT_EQ(tooBig.status, 413);
}

TEST_F(ServerTest, ExpectContinueIsHonoured) {
  Start();
  std::string body = R"({"id":"a","secret":"s","endpoint":"e"})";
  auto fd = testing::Dial(where());
  ASSERT_TRUE(fd);
  std::string head = "POST /connect HTTP/1.1\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(testing::SendAll(fd->get(), head));
  char buf[64];
  // The body has not been sent yet, so only the 25 bytes of the interim reply can arrive here.
  // They must be taken off the stream first, because Parse would otherwise report their status,
  // 100, instead of the final one.
  ssize_t n = ::recv(fd->get(), buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(testing::SendAll(fd->get(), body));
  EXPECT_EQ(testing::Parse(testing::ReadAll(fd->get())).status, 202);
}

// Two silent connections take both slots, so a third client is served only once the read time-out
// frees one. In contrast to the limit per caller, reaching maxConnections makes a client wait and
// does not refuse it.
TEST_F(ServerTest, StuckClientsAreCutAndDoNotStarveOthers) {
  ServerLimits limits;
  limits.maxConnections = 2;
  limits.readTimeout = 300ms;
  Start(limits);
  auto idle1 = testing::Dial(where());
  auto idle2 = testing::Dial(where());
  ASSERT_TRUE(idle1 && idle2);
  ASSERT_TRUE(testing::SendAll(idle2->get(), "GET /sta"));  // half a request, then nothing
  MonoTime start = MonoClock::now();
  EXPECT_EQ(Call("GET", "/health").status, 200);
  // The idle connections were opened before `start` was taken, so part of their 300 ms may already
  // be gone. The bound of 250 ms allows for that.
  EXPECT_GE(MonoClock::now() - start, 250ms) << "the third client waits for a free slot";
  EXPECT_EQ(testing::ReadAll(idle1->get()), "") << "an idle client is cut after the read time-out";
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  auto fd = testing::Dial(where());
  ASSERT_TRUE(fd);
  // Both requests leave in one send, so the server must keep the bytes that follow the first one.
  // Only the second asks for a close, which is what lets ReadAll return after both replies.
  std::string two = "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(testing::SendAll(fd->get(), two));
  std::string raw = testing::ReadAll(fd->get());
  EXPECT_EQ(raw.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(raw.find("\"connected\":false"), std::string::npos);
}

TEST_F(ServerTest, SocketIsOpenToEveryUserAndRemovedOnStop) {
  Start();
  struct stat st{};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(api_->ListenAddress(), socket_);
  EXPECT_NE(log_->Text().find("Starting HTTP server on socket " + socket_), std::string::npos);

  // An open keep-alive connection is cut by Stop.
  auto open = testing::Dial(where());
  ASSERT_TRUE(open);
  ASSERT_TRUE(testing::SendAll(open->get(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first;
  char buf[4096];
  // This connection stays open after its reply, so ReadAll would block. The loop reads to the
  // known end of the body, which also leaves nothing buffered for the check after Stop.
  while (!first.ends_with("{\"status\":\"ok\"}\n")) {
    ssize_t n = ::recv(open->get(), buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    first.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(api_->Stop());
  EXPECT_EQ(testing::ReadAll(open->get()), "");
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_NE(log_->Text().find("Stopping api server"), std::string::npos);
  // And it starts again.
  Start();
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

TEST_F(ServerTest, LiveSocketIsNotTakenOverButAStaleOneIs) {
  Start();
  auto second = API::NewAPISocket(socket_);
  auto st = second->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create socket listener: failed to listen on named pipe: listen unix " +
                                      socket_ + ": bind: address already in use");
  // The failed start must not have removed or replaced the socket file of the running server.
  EXPECT_EQ(Call("GET", "/health").status, 200);
  api_->Stop();

  // A socket file whose server died without removing it.
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. Nothing
    // listens on it after the block, which is the state a killed server leaves behind. The first
    // server had to stop beforehand, as bind fails on an existing path.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the field keeps the final zero from the initialisation,
    // so the path stays terminated.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ASSERT_TRUE(fs::is_socket(socket_));
  // The same object whose first start failed can be started now that the path has no live server.
  ASSERT_TRUE(second->Start());
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

TEST_F(ServerTest, CurlReachesTheSocket) {
  Start();
  // The URL's host only fills the Host header; the connection itself goes to the socket file. The
  // time limit keeps a server that does not answer from hanging the test.
  std::string cmd = "curl -s --max-time 5 --unix-socket " + socket_ + " http://localhost/health";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << "curl must be installed (scripts/install-deps)";
  EXPECT_EQ(out, "{\"status\":\"ok\"}\n");
}

TEST_F(ServerTest, ConcurrentStatusReadsAndSetters) {
  Start();
  std::atomic<bool> stop{false};
  // Writes peer and connection state without pause while /status is read. Peer numbers wrap at 50
  // and the table is emptied every 100 rounds, so readers meet it growing, changing and being
  // cleared.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      api_->AddPeerStatus(i % 50, "site", i % 2, 1ms, "e", i % 3 == 0, false);
      api_->UpdatePeerRelayStatus(i % 50, "r", true);
      if (i % 100 == 0) api_->ClearPeerStatuses();
      api_->SetConnectionStatus(i % 2);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Reply r = Call("GET", "/status");
        if (r.status == 200 && json::accept(r.body)) ++ok;
      }
    });
  }
  // The readers are joined before `stop` is set, so the writer is active during all of their
  // requests. Four readers with 25 requests each give the 100 expected below.
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(ok, 100);
}

// For example, a depth of 3 gives "[[[]]]".
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ServerTest, DeepNestingIsRefusedBeforeAnyHandlerSeesIt) {
  std::atomic<int> calls{0};
  // A generic lambda fits the five handler types it is installed for. The counter is atomic
  // because the handlers run on server threads.
  auto count = [&](const auto&) {
    ++calls;
    return Status();
  };
  api_->SetHandlers(count, count, nullptr, nullptr, nullptr, count, count);
  api_->SetUserTokenHandler(count);
  Start();
  // 65 levels in all: one past the limit.
  std::string deep = nestedArrays(63);
  // In most rows the body object and one inner container add two levels to the 63 arrays, which
  // makes 65. Nesting inside the unknown field "x" counts as well. The 200000 arrays take 400000
  // bytes, below the default body limit, so it is the depth check that must refuse them.
  struct {
    std::string method, target, body, prefix;
  } cases[] = {
      {"PUT", "/metadata", R"({"fingerprint":{"a":)" + deep + "}}", "Invalid request: "},
      {"PUT", "/metadata", R"({"postures":[)" + deep + "]}", "Invalid request: "},
      {"PUT", "/metadata", nestedArrays(200000), "Invalid request: "},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"e","fingerprint":{"a":)" + deep + "}}",
       "Invalid request: "},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"e","postures":{"a":)" + deep + "}}",
       "Invalid request: "},
      {"POST", "/user-token", R"({"userToken":"t","x":[)" + deep + "]}", "Invalid request: "},
      {"POST", "/power-mode", R"({"mode":"low","x":[)" + deep + "]}", "Invalid request body: "},
      {"POST", "/jit-connect", R"({"site":"1","x":[)" + deep + "]}", "Invalid request body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.prefix + "JSON nesting deeper than 64 levels\n");
  }
  EXPECT_EQ(calls, 0);
  // At the limit the body is decoded as ever.
  Reply ok = Call("PUT", "/metadata", R"({"fingerprint":{"a":)" + nestedArrays(62) + "}}");
  // The two objects and 62 arrays make exactly 64 levels, so the handler is reached this one time.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(ServerTest, CallerValuesAreCutInLogLines) {
  api_->SetHandlers(nullptr, [](const MetadataChangeRequest&) { return Status(); }, nullptr, nullptr, nullptr,
                    nullptr, [](const JITConnectionRequest&) { return Status(); });
  Start();
  // 900 << 10 is 921600 bytes, which stays under the one mebibyte body limit. The requests are
  // therefore accepted, and only their log lines are shortened.
  std::string big(900 << 10, 'q');
  EXPECT_EQ(Call("PUT", "/metadata", R"({"fingerprint":{"os":")" + big + R"("}})").status, 200);
  EXPECT_EQ(Call("POST", "/jit-connect", R"({"resource":")" + big + R"("})").status, 202);
  EXPECT_EQ(Call("POST", "/jit-connect", R"({"site":")" + big + R"("})").status, 202);
  std::string log = log_->Text();
  // The bound covers the whole log, start-up lines included, so a single value written out in full
  // would break it.
  EXPECT_LT(log.size(), 4096u) << "three lines of a few hundred bytes each";
  EXPECT_NE(log.find("Received metadata change request via API: {map[os:qqq"), std::string::npos);
  EXPECT_NE(log.find("Received JIT connection request via API: resource=qqq"), std::string::npos);
  EXPECT_NE(log.find(" more bytes]"), std::string::npos);
}

TEST_F(ServerTest, AHandlerThatThrowsIsAnswered500AndTheServerGoesOn) {
  // The three throws cover a standard exception with a message, a value that is not a
  // std::exception and so has no text to log, and bad_alloc from a different kind of handler.
  api_->SetHandlers([](const ConnectionRequest&) -> Status { throw std::runtime_error("bad state"); },
                    nullptr, nullptr, [] () -> Status { throw 42; }, nullptr, nullptr, nullptr);
  api_->SetRoutingRulesHandler([]() -> nlohmann::ordered_json { throw std::bad_alloc(); });
  Start();
  // If a throw ended the thread it ran on, the later rounds would find no thread left and get no
  // reply. The client sees only a general message; the exception's text goes to the log.
  for (int i = 0; i < 12; ++i) {  // more than the request threads
    Reply r = Call("POST", "/connect", R"({"id":"a","secret":"s","endpoint":"e"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
  }
  EXPECT_EQ(Call("GET", "/routing/rules").status, 500);
  // The exit action throws after its reply went out; the process lives on.
  EXPECT_EQ(Call("POST", "/exit").status, 200);
  // The exit action runs a short while after its reply, so the test waits for it to throw before
  // checking that the server still answers.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Call("GET", "/health").status, 200);
  std::string log = log_->Text();
  EXPECT_NE(log.find("API: POST /connect failed: bad state"), std::string::npos) << log;
  EXPECT_NE(log.find("API: GET /routing/rules failed: std::bad_alloc"), std::string::npos);
  EXPECT_NE(log.find("API: action after a reply failed: unknown exception"), std::string::npos);
}

// All connections here come from the same user and process, so they count as one caller. The one
// over the limit gets 429 at once and is not left waiting for a slot.
TEST_F(ServerTest, OneCallerCannotHoldEveryConnection) {
  ServerLimits limits;
  limits.maxConnectionsPerCaller = 2;
  Start(limits);
  auto first = testing::Dial(where());
  auto second = testing::Dial(where());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(testing::SendAll(first->get(), "GET /sta"));  // both held open
  // Lets the server accept and count both connections before the third arrives.
  std::this_thread::sleep_for(50ms);
  Reply refused = Call("GET", "/health");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers["content-type"], kJSON);
  EXPECT_EQ(json::parse(refused.body)["error"], "too many connections: close some before opening more");
  // The arrow reaches the descriptor inside the result, so this closes the client's end. The
  // second connection stays open, which leaves exactly one slot to win back.
  first->reset();
  // The slot is free again once the server has seen the close.
  bool served = false;
  // The server notices the close in its own time, so the test retries for up to 50 times 20 ms,
  // about a second, instead of relying on one fixed wait.
  for (int i = 0; i < 50 && !served; ++i) {
    served = Call("GET", "/health").status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(TcpServerTest, HostlessAddressListensOnLoopbackOnly) {
  logger::SetOutput(std::make_shared<logger::StringWriter>());
  // Port 0 lets the system pick a free port, so the real address must be read from ListenAddress
  // after the start.
  auto api = API::NewAPI(":0");
  ASSERT_TRUE(api->Start());
  std::string addr = api->ListenAddress();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  Reply r = Do("tcp:" + addr, "GET", "/connect");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(Do("tcp:" + addr, "GET", "/health").body, "{\"status\":\"ok\"}\n");

  auto clash = API::NewAPI(addr);
  auto st = clash->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create TCP listener: listen tcp " + addr + ": bind: address already in use");
  auto bad = API::NewAPI("localhost");
  EXPECT_EQ(bad->Start().error().message(),
            "failed to create TCP listener: listen tcp localhost: address localhost: missing port in address");
}

TEST(TcpServerTest, AnAddressBeyondLoopbackNeedsToBeAskedFor) {
  auto log = std::make_shared<logger::StringWriter>();
  logger::SetOutput(log);
  for (std::string addr : {"0.0.0.0:0", "[::]:0"}) {
    auto refused = API::NewAPI(addr);
    auto st = refused->Start();
    ASSERT_FALSE(st) << addr;
    // The error names the host without the brackets of the address: "[::]:0" is reported as "::".
    std::string host = addr.starts_with("[") ? "::" : "0.0.0.0";
    EXPECT_EQ(st.error().message(), "failed to create TCP listener: listen tcp " + addr + ": " + host +
                                        " is not a loopback address; the API has no authentication, so serving "
                                        "other machines needs --http-allow-remote");
  }
  for (std::string addr : {"localhost:0", "127.0.0.2:0", "[::1]:0"}) {
    auto api = API::NewAPI(addr);
    EXPECT_TRUE(api->Start()) << addr;
  }
  // This must come before the next server starts, because the same log collects its warning.
  // Loopback addresses, whether given by name, from 127/8 or as IPv6, start without one.
  EXPECT_EQ(log->Text().find("WARN"), std::string::npos);

  auto allowed = API::NewAPI("0.0.0.0:0");
  allowed->SetAccessPolicy({.allowRemote = true});
  ASSERT_TRUE(allowed->Start());
  EXPECT_NE(log->Text().find("WARN: "), std::string::npos);
  EXPECT_NE(log->Text().find("API: listening on 0.0.0.0:"), std::string::npos);
  // The output is global to the process, so it is set back to standard output for whatever runs
  // next.
  logger::SetOutput(logger::StdoutWriter());
}

TEST(TcpServerTest, RequestsABrowserCouldSendAreRefused) {
  logger::SetOutput(std::make_shared<logger::StringWriter>());
  auto api = API::NewAPI("127.0.0.1:0");
  api->SetHandlers(nullptr, nullptr, [] { return Status(); }, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(api->Start());
  std::string addr = api->ListenAddress();
  std::string port = addr.substr(addr.rfind(':') + 1);
  // Picks a port number that is sure to differ from the real one, even if the server happened to
  // get port 1.
  std::string other = port == "1" ? "2" : "1";
  constexpr std::string_view kJSONType = "Content-Type: application/json\r\n";
  // Three rules show in the rows. Host must appear once and name a loopback address or localhost
  // with the server's own port. An Origin header is refused even when it points to the local
  // server. POST and PUT need the JSON media type, compared without regard to case and without its
  // parameters, so "application/jsonp" fails.
  struct {
    std::string name, method, target, headers;
    int status;
  } cases[] = {
      {"loopback address", "GET", "/health", "Host: " + addr + "\r\n", 200},
      {"localhost", "GET", "/status", "Host: localhost:" + port + "\r\n", 200},
      {"localhost any case, other loopback", "GET", "/health", "Host: LocalHost:" + port + "\r\n", 200},
      {"IPv6 loopback", "GET", "/health", "Host: [::1]:" + port + "\r\n", 200},
      {"127/8", "GET", "/health", "Host: 127.1.2.3:" + port + "\r\n", 200},
      {"origin", "GET", "/status", "Host: " + addr + "\r\nOrigin: http://localhost:" + port + "\r\n", 403},
      {"null origin", "GET", "/health", "Host: " + addr + "\r\nOrigin: null\r\n", 403},
      {"rebinding name", "GET", "/status", "Host: evil.example:" + port + "\r\n", 403},
      {"localhost subdomain", "GET", "/status", "Host: a.localhost.evil.example:" + port + "\r\n", 403},
      {"no port", "GET", "/status", "Host: localhost\r\n", 403},
      {"other port", "GET", "/status", "Host: 127.0.0.1:" + other + "\r\n", 403},
      {"public address", "GET", "/status", "Host: 192.0.2.1:" + port + "\r\n", 403},
      {"no host", "GET", "/status", "", 403},
      {"two hosts", "GET", "/status", "Host: " + addr + "\r\nHost: " + addr + "\r\n", 403},
      {"garbage host", "GET", "/status", "Host: [::1:" + port + "\r\n", 403},
      {"post json", "POST", "/disconnect", "Host: " + addr + "\r\n" + std::string(kJSONType), 200},
      {"post json charset", "POST", "/disconnect",
       "Host: " + addr + "\r\nContent-Type: Application/JSON; charset=utf-8\r\n", 200},
      {"post no type", "POST", "/disconnect", "Host: " + addr + "\r\n", 415},
      {"post form", "POST", "/disconnect", "Host: " + addr + "\r\nContent-Type: text/plain\r\n", 415},
      {"put form", "PUT", "/metadata",
       "Host: " + addr + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", 415},
      {"json lookalike", "POST", "/disconnect", "Host: " + addr + "\r\nContent-Type: application/jsonp\r\n", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is put together by hand because FormatRequest would add its own Host and
    // Content-Type, the very headers under test. The zero length completes the POST and PUT rows
    // without a body.
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n" +
                      c.headers + "\r\n";
    Reply r = Exchange("tcp:" + addr, raw);
    EXPECT_EQ(r.status, c.status);
    // These refusals carry a JSON object with an "error" key, unlike the plain text errors of the
    // routes themselves.
    if (c.status >= 400) {
      EXPECT_EQ(r.headers["content-type"], kJSON);
      EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
    }
  }
  logger::SetOutput(logger::StdoutWriter());
}

}  // namespace
}  // namespace norvan::api
