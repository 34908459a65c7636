// Hostile bodies against a real API server on a Unix socket, wired to the tunnel client's
// own handlers (as the daemon runs them): every request is answered, and the daemon stays
// healthy after each. Deep nesting once killed the daemon (a stack overflow in the JSON
// conversions and in the metadata log line); near-1-MiB strings reach every handler.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "client/client.h"
#include "logger/logger.h"
#include "support/temp_dir.h"

namespace norvan::client {
namespace {

using api::testing::Do;
using api::testing::Reply;
using nlohmann::json;

// nestedArrays(2) gives [[]]: the innermost array is empty, and the text is valid JSON of exactly
// the given depth.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A string that, with the rest of its body, stays just within the server's 1 MiB limit.
std::string big(std::size_t room = 512) { return std::string((1u << 20) - room, 'z'); }

struct Case {
  std::string name, method, target, body;
  std::vector<int> answers;  // any of these
};

// The cases run in the order of this list against one daemon, so a case can be affected by what
// earlier ones left behind.
std::vector<Case> hostileCases() {
  // Members without the outer braces, so a case can splice them into a body and add one more
  // member after them.
  const std::string creds = R"("id":"a","secret":"s","endpoint":"https://127.0.0.1:1")";
  // Deep bodies are put together as text, so the test never has to build or dump such a value with
  // the JSON library itself.
  std::string deep = nestedArrays(200000);  // about 400 KB
  // Too much nesting is expected to give 400 and too many bytes 413. The case at the limit counts
  // 64 levels: the body object, the fingerprint object and 62 arrays. It must pass, which pins the
  // limit from the accepted side.
  std::vector<Case> cases = {
      {"metadata nested 200000 deep", "PUT", "/metadata", R"({"fingerprint":{"a":)" + deep + "}}", {400}},
      {"metadata postures nested", "PUT", "/metadata", R"({"postures":{"a":)" + deep + "}}", {400}},
      {"metadata body is nesting", "PUT", "/metadata", deep, {400}},
      {"metadata objects nested", "PUT", "/metadata",
       R"({"fingerprint":)" + std::string(100000, '{') + std::string(100000, '}') + "}", {400}},
      {"connect fingerprint nested", "POST", "/connect", "{" + creds + R"(,"fingerprint":{"a":)" + deep + "}}", {400}},
      {"connect postures nested", "POST", "/connect", "{" + creds + R"(,"postures":{"a":)" + deep + "}}", {400}},
      {"connect at the nesting limit", "POST", "/connect",
       "{" + creds + R"(,"fingerprint":{"a":)" + nestedArrays(62) + "}}", {202}},
      {"user-token nested", "POST", "/user-token", R"({"userToken":)" + deep + "}", {400}},
      {"power-mode nested", "POST", "/power-mode", deep, {400}},
      {"jit-connect nested", "POST", "/jit-connect", R"({"site":)" + deep + "}", {400}},
      {"exactly 1 MiB string", "PUT", "/metadata", R"({"fingerprint":{"a":")" + std::string(1 << 20, 'z') + R"("}})",
       {413}},
      {"metadata string value", "PUT", "/metadata", R"({"fingerprint":{"os":")" + big() + R"("}})", {200}},
      {"metadata string key", "PUT", "/metadata", R"({"postures":{")" + big() + R"(":true}})", {200}},
      {"metadata many small members", "PUT", "/metadata", [] {
         std::string b = R"({"fingerprint":{)";
         // Gives "0":[1],"1":[1] and so on, with a comma before each member but the first. The
         // 60000 members come to about 709 KB, within the size limit, so this case tests the
         // number of values rather than their length.
         for (int i = 0; i < 60000; ++i) b += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1]";
         return b + "}}";
       }(), {200}},
      {"user-token string", "POST", "/user-token", R"({"userToken":")" + big() + R"("})", {200}},
      {"power-mode string", "POST", "/power-mode", R"({"mode":")" + big() + R"("})", {400}},
      {"jit-connect site", "POST", "/jit-connect", R"({"site":")" + big() + R"("})", {202, 500}},
      {"jit-connect resource", "POST", "/jit-connect", R"({"resource":")" + big() + R"("})", {202, 500}},
  };
  // Every string member of the connection request in turn.
  for (std::string key : {"id", "secret", "endpoint", "userToken", "dns", "dnsProxyIP", "interfaceName",
                          "pingInterval", "pingTimeout"}) {
    json body = {{"id", "a"}, {"secret", "s"}, {"endpoint", "https://127.0.0.1:1"}};
    // Replaces id, secret or endpoint, and adds the other keys. The 512 bytes that big() leaves
    // free hold the remaining members, so the body stays under 1 MiB and reaches the handler
    // instead of ending in 413.
    body[key] = big();
    // 202 says only that the request was taken, so it is expected even for values that can never
    // work, such as a pingInterval made of letters.
    cases.push_back({"connect " + key, "POST", "/connect", body.dump(), {202}});
  }
  for (std::string key : {"upstreamDNS", "matchDomains"}) {
    json body = {{"id", "a"}, {"secret", "s"}, {"endpoint", "https://127.0.0.1:1"}};
    // These two members are lists, so the long string is wrapped as their single element.
    body[key] = json::array({big()});
    cases.push_back({"connect " + key, "POST", "/connect", body.dump(), {202}});
  }
  for (std::string key : {"fingerprint", "postures"}) {
    json body = {{"id", "a"}, {"secret", "s"}, {"endpoint", "https://127.0.0.1:1"}};
    // The double braces make an object with the one key k, not an array of two strings.
    body[key] = {{"k", big()}};
    cases.push_back({"connect " + key + " value", "POST", "/connect", body.dump(), {202}});
  }
  // Routes without bodies, given one anyway.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/disconnect"}, {"POST", "/rebind"}, {"GET", "/status"}, {"GET", "/health"},
           {"GET", "/logs"}, {"GET", "/logs/export"}, {"GET", "/diagnose"}, {"GET", "/routing/rules"},
           {"DELETE", "/logs"}}) {
    // The result of some of these routes depends on the machine, so 500 and 501 count as answers
    // too. 400 and 413 do not: a body the route has no use for must not get the request refused.
    cases.push_back({target + " with a body", method, target, R"({"x":")" + big() + R"("})",
                     {200, 500, 501}});
  }
  // Must stay the last case, since the test body checks after the loop what the exit request has
  // done.
  cases.push_back({"exit last", "POST", "/exit", R"({"x":")" + big() + R"("})", {200}});
  return cases;
}

class HostileBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is captured before the client is created, so its first lines are in the text that
    // the test examines at the end.
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
    ClientConfig config;
    config.LogLevel = "DEBUG";
    config.SkipPermissionCheck = true;
    config.EnableAPI = true;
    config.SocketPath = dir_ / "api.sock";
    config.Version = "1.5.0";
    auto client = Client::Init(Context::Background(), config);
    // A failure here leaves client_ null, and TearDown still runs, which is why it checks the
    // pointer.
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    ASSERT_TRUE(client_->StartApi());
    where_ = "unix:" + config.SocketPath;
  }
  void TearDown() override {
    if (client_) {
      (void)client_->StopTunnel();
      (void)client_->StopApi();
    }
    // The client is destroyed while the log is still captured, so lines from its shutdown do not
    // reach standard output. Output and level are shared by the whole process and are put back for
    // the tests that follow.
    client_.reset();
    logger::SetOutput(logger::StdoutWriter());
    logger::SetLevel(logger::LogLevel::Debug);
  }

  // Asks on fresh requests after the hostile one. The status body must also parse, since it could
  // carry text taken from an earlier request; accept checks this without throwing.
  bool healthy() {
    Reply health = Do(where_, "GET", "/health");
    Reply status = Do(where_, "GET", "/status");
    return health.status == 200 && status.status == 200 && json::accept(status.body);
  }

  norvan::testing::TempDir dir_;
  std::shared_ptr<logger::StringWriter> log_;
  std::unique_ptr<Client> client_;
  std::string where_;
};

TEST_F(HostileBodiesTest, EveryRouteAnswersAndTheDaemonStaysHealthy) {
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    Reply r = Do(where_, c.method, c.target, c.body);
    EXPECT_TRUE(std::find(c.answers.begin(), c.answers.end(), r.status) != c.answers.end())
        << "answered " << r.status << ": " << r.body.substr(0, 200);
    if (c.target == "/connect" && r.status == 202) {
      // An accepted connection request is undone at once, so the next /connect case does not meet
      // a tunnel left by this one.
      EXPECT_EQ(Do(where_, "POST", "/disconnect").status, 200);
    }
    // Stops at the first unhealthy answer, so the trace names the request that caused it and later
    // cases do not bury it.
    ASSERT_TRUE(healthy());
  }
  // The last request asked the daemon to exit: the handler ran, the API still answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pause above gives an exit handler that runs after its reply time to finish before the API
  // is asked again.
  ASSERT_TRUE(healthy());

  // No line of the log carries a caller's megabyte.
  std::istringstream lines(log_->Text());
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  // The cap applies to the message; the extra 64 bytes leave room for what else stands on the
  // line.
  EXPECT_LE(longest, logger::kMaxMessageBytes + 64);
  // A short longest line alone would also fit a log that dropped the message. This line, from the
  // case with the long os value, shows that the beginning of the message is kept.
  EXPECT_NE(log_->Text().find("Received metadata change request via API: {map[os:zzz"), std::string::npos);
}

}  // namespace
}  // namespace norvan::client
