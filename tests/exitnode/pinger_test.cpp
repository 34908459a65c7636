/*
 * Checks exit node probing, partly over real loopback HTTP and partly with a scripted probe.
 * PingServer serves its connections one after another on its own thread and records each request
 * line, so a test can compare the results with what was really sent. The socket tests cover
 * candidate order, latency, the cases where nothing is measured, and time-outs. The scripted test
 * swaps the probe for queued answers per URL, which makes averages and the exclusion of a previous
 * node exact.
 */
#include "exitnode/pinger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/netip.h"
#include "base/socket.h"

namespace norvan::exitnode {
namespace {

using namespace std::chrono_literals;

// A candidate's HTTP service on loopback: answers every request after `delay`, or never
// (holds the connection open) when `hang` is set. Records the request lines.
class PingServer {
 public:
  explicit PingServer(Duration delay = 0ms, bool hang = false) : delay_(delay), hang_(hang) {
    EXPECT_TRUE(InitSockets());
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(listener_.get(), 16));
    // The address was bound with port 0, so the system picked a free port. It has to be read back
    // here before Endpoint() can name it.
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() polls the listener straight away and needs it bound and
    // listening.
    thread_ = std::thread([this] { serve(); });
  }
  ~PingServer() {
    // The loop sees the flag after its current poll of at most 20 ms, or after finishing the
    // connection it is serving. Joining here keeps the members alive until the thread has stopped
    // using them.
    stop_ = true;
    thread_.join();
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    // Keeps hung connections open until the thread ends. If conn went out of scope instead, the
    // client would see a closed connection rather than silence, and its time-out would not be
    // tested.
    std::vector<UniqueSocket> held;
    while (!stop_) {
      if (PollReadable(listener_.get(), 20) != 1) continue;
      UniqueSocket conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn) continue;
      std::string request;
      char buf[1024];
      // The headers may arrive in several pieces, so this reads until the blank line that ends
      // them. One second of silence, a close or an error ends the loop early, and whatever has
      // arrived is still recorded.
      while (request.find("\r\n\r\n") == std::string::npos && PollReadable(conn.get(), 1000) == 1) {
        auto n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the delay and the reply, so once a client has its answer the request is
        // already visible in Requests().
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      if (hang_) {
        held.push_back(std::move(conn));
        continue;
      }
      // Sleeps on the only serving thread, so a second connection to this server waits its turn.
      std::this_thread::sleep_for(delay_);
      // A body the client must not wait for.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npong";
      ::send(conn.get(), reply.data(), static_cast<int>(reply.size()), kMsgNoSignal);
    }
  }

  Duration delay_;
  bool hang_;
  UniqueSocket listener_;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it without taking mu_.
  std::atomic<bool> stop_{false};
  // Guards requests_, which the serving thread appends to while a test may be copying it.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The weight follows from the id, so id 1 gives the 1.5 that the measuring test expects back.
ExitNode candidate(int64_t id, std::string endpoint, bool previous = false) {
  return ExitNode{id, "node-" + std::to_string(id), std::move(endpoint), 1.5 * static_cast<double>(id), previous};
}

// A missing scheme becomes http, trailing slashes are dropped however many there are, and a path
// already ending in /ping is not given a second one.
TEST(PingURL, MakesTheCandidatesPingURL) {
  struct {
    std::string endpoint, url;
  } cases[] = {
      {"exit.example:8080", "http://exit.example:8080/ping"},
      {"http://exit.example/", "http://exit.example/ping"},
      {"https://exit.example/base//", "https://exit.example/base/ping"},
      {"https://exit.example/ping", "https://exit.example/ping"},
      {"10.0.0.1", "http://10.0.0.1/ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, PingURL(c.endpoint)) << c.endpoint;
}

TEST(PingExitNodes, MeasuresEachCandidateOverHTTP) {
  PingServer fast(0ms), slow(120ms);
  // The slow server comes first, so results sorted by latency would fail the order checks below.
  auto results = PingExitNodes({candidate(1, slow.Endpoint()), candidate(2, "http://" + fast.Endpoint() + "/")}, "",
                               false);
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(1, results[0].ExitNodeID);  // the candidates' order
  EXPECT_EQ("node-1", results[0].ExitNodeName);
  EXPECT_EQ(1.5, results[0].Weight);
  EXPECT_EQ(slow.Endpoint(), results[0].Endpoint);
  EXPECT_TRUE(results[0].Error.empty()) << results[0].Error;
  EXPECT_TRUE(results[1].Error.empty()) << results[1].Error;
  // Each reply is held back for at least 120 ms, so the mean of the answers cannot fall below
  // that.
  EXPECT_GE(results[0].LatencyMs, 120);
  EXPECT_LT(results[1].LatencyMs, results[0].LatencyMs);
  EXPECT_EQ(std::vector<std::string>(3, "GET /ping HTTP/1.1"), slow.Requests());
  EXPECT_EQ(3u, fast.Requests().size());
}

TEST(PingExitNodes, OneCandidateOrAPreferredOneIsNotMeasured) {
  PingServer server;
  auto one = PingExitNodes({candidate(4, server.Endpoint())}, "", false);
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ(0, one[0].LatencyMs);
  EXPECT_TRUE(one[0].Error.empty());
  // The preferred endpoint belongs to the second candidate, which alone comes back, under its own
  // id.
  auto preferred = PingExitNodes({candidate(1, "a"), candidate(2, server.Endpoint())}, server.Endpoint(), false);
  ASSERT_EQ(1u, preferred.size());
  EXPECT_EQ(2, preferred[0].ExitNodeID);
  // No candidate has the endpoint "c", so the first one is returned.
  auto unknown = PingExitNodes({candidate(1, "a"), candidate(2, "b")}, "c", false);
  ASSERT_EQ(1u, unknown.size());
  EXPECT_EQ(1, unknown[0].ExitNodeID);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(PingExitNodes({}, "", false).empty());
}

TEST(PingExitNodes, CandidatesThatHangOrAreNoURLsReportTheirError) {
  PingServer hanging(0ms, true), good;
  PingOptions options;
  options.timeout = 300ms;
  auto start = MonoClock::now();
  // The literal is split after \x01 because b, a and d are hex digits and would otherwise be read
  // as part of the escape.
  auto results = PingExitNodes({candidate(1, hanging.Endpoint()), candidate(2, "ht tp://\x01" "bad"),
                                candidate(3, "file:///etc/passwd"), candidate(4, good.Endpoint())},
                               "", false, options);
  // Three tries of 300 ms on the hanging server take about 0.9 s even one after another, which
  // leaves a wide margin on a loaded machine.
  EXPECT_LT(MonoClock::now() - start, 3s) << "each request is bounded by the time-out";
  ASSERT_EQ(4u, results.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, results[i].LatencyMs) << i;
    EXPECT_TRUE(results[i].Error.starts_with("Get \"")) << results[i].Error;
  }
  EXPECT_TRUE(results[3].Error.empty()) << results[3].Error;
  EXPECT_EQ(3u, hanging.Requests().size());
}

// The mean of the answered requests, and the exclusion of the previously connected node.
TEST(PingExitNodes, AveragesAnsweredRequestsAndExcludesThePreviousNode) {
  std::map<std::string, std::vector<Result<Duration>>> script;
  auto scripted = [&](const std::string& url, Duration) -> Result<Duration> {
    // Each call uses up the front answer for its URL. front() needs a non-empty list, so every
    // candidate is scripted with three answers, one per request.
    auto& answers = script[url];
    Result<Duration> r = answers.front();
    answers.erase(answers.begin());
    return r;
  };
  PingOptions options;
  options.probe = scripted;
  auto refused = Fail("Get \"http://x/ping\": connection refused");

  script["http://a/ping"] = {10ms, refused, 31ms};
  script["http://b/ping"] = {refused, refused, refused};
  auto r = PingExitNodes({candidate(1, "a"), candidate(2, "b")}, "", false, options);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(20, r[0].LatencyMs);  // (10 + 31) / 2, truncated
  EXPECT_TRUE(r[0].Error.empty());
  EXPECT_EQ(0, r[1].LatencyMs);
  EXPECT_EQ("Get \"http://x/ping\": connection refused", r[1].Error);

  // Another node answered: the last previously connected one goes.
  script["http://a/ping"] = {5ms, 5ms, 5ms};
  script["http://b/ping"] = {7ms, 7ms, 7ms};
  script["http://c/ping"] = {9ms, 9ms, 9ms};
  // Both a and c are marked as previous, yet only c, the later of the two, is dropped.
  r = PingExitNodes({candidate(1, "a", true), candidate(2, "b"), candidate(3, "c", true)}, "", true, options);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(1, r[0].ExitNodeID);
  EXPECT_EQ(2, r[1].ExitNodeID);

  // Only the previous node answered: nothing is dropped.
  script["http://a/ping"] = {5ms, 5ms, 5ms};
  // With b refusing every request, a is the only node that answered, so it stays although it is
  // marked as previous.
  script["http://b/ping"] = {refused, refused, refused};
  r = PingExitNodes({candidate(1, "a", true), candidate(2, "b")}, "", true, options);
  EXPECT_EQ(2u, r.size());
}

}  // namespace
}  // namespace norvan::exitnode
