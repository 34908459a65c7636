// The hole punch tester on real shared binds over loopback: the client's bind sends the
// magic request, a site's bind answers it, and hostile peers send forged, late and foreign
// responses from plain sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/udp_conn.h"
#include "bind/shared_bind.h"
#include "holepunch/tester.h"

namespace norvan::holepunch {
namespace {

using namespace std::chrono_literals;
const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

// A shared bind whose socket receive function runs on a thread, as the engine runs it.
class PumpedBind {
 public:
  PumpedBind() {
    // Port 0 lets the system pick a free port, so several binds can live side by side in one test;
    // Port() later tells which one was given.
    bind = bind::SharedBind::New(std::move(UDPConn::Listen({kLoopback, 0}).value())).value();
    auto opened = bind->Open(0);
    receive_ = opened->first[0];
    // The thread reads receive_ through this, so it starts only after receive_ is set, and the
    // object must stay where it was built. The buffers belong to the thread and are reused for
    // each call.
    pump_ = std::jthread([this] {
      std::vector<uint8_t> storage(2048);
      std::span<uint8_t> bufs[1] = {storage};
      int sizes[1] = {0};
      wg::conn::Endpoint eps[1];
      while (receive_(bufs, sizes, eps)) {
      }
    });
  }
  ~PumpedBind() {
    (void)bind->Close();  // ends the receive function
    // Joined before the references are dropped, so the receive function is no longer running when
    // the count reaches zero. Leaving the join to the jthread member would be too late: members
    // are destroyed after this body.
    pump_.join();
    while (bind->GetRefCount() > 0) (void)bind->Release();
  }
  AddrPort Addr() const { return {kLoopback, bind->Port()}; }

  std::shared_ptr<bind::SharedBind> bind;

 private:
  wg::conn::ReceiveFunc receive_;
  std::jthread pump_;
};

// A plain socket that sees the requests and answers as the test likes.
class Peer {
 public:
  Peer() : conn_(std::move(UDPConn::Listen({kLoopback, 0}).value())) {}
  AddrPort Addr() const { return conn_->LocalAddr(); }
  // The next request's nonce and sender.
  std::pair<bind::MagicNonce, AddrPort> ReceiveRequest() {
    std::vector<uint8_t> buf(64);
    UDPConn::Message msg{buf, 0, {}};
    EXPECT_TRUE(conn_->ReadBatch(std::span(&msg, 1)));
    // Only the bytes that arrived are classified, not the zero-filled rest of the 64-byte buffer.
    // EXPECT is used here because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(bind::MagicKind::Request, bind::ClassifyMagic(std::span(buf.data(), std::size_t(msg.size))));
    return {bind::MagicNonceOf(buf), msg.from};
  }
  void Respond(const bind::MagicNonce& nonce, const AddrPort& to) {
    auto p = bind::BuildMagicPacket(bind::MagicKind::Response, nonce);
    ASSERT_TRUE(conn_->WriteTo(p, to));
  }

 private:
  std::unique_ptr<UDPConn> conn_;
};

class TesterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tester->Start()); }
  void TearDown() override { tester->Stop(); }

  // Declared before the tester because the tester's initializer uses client.bind; in reverse, the
  // tester goes first at destruction.
  PumpedBind client;
  std::shared_ptr<HolepunchTester> tester = HolepunchTester::New(client.bind, {});
};

TEST_F(TesterTest, ASiteBindAnswersAndTheRoundTripIsMeasured) {
  PumpedBind site;
  std::string endpoint = site.Addr().ToString();
  auto r = tester->TestEndpoint(endpoint, 2s);
  ASSERT_TRUE(r.Success) << (r.Err ? r.Err->message() : "");
  EXPECT_EQ(endpoint, r.Endpoint);
  EXPECT_GT(r.RTT, 0ns);
  EXPECT_LT(r.RTT, 2s);
  EXPECT_EQ(0u, tester->PendingCount());
}

TEST_F(TesterTest, OnlyTheNonceMattersNotTheAddressTheAnswerComesFrom) {
  Peer tested, elsewhere;
  // TestEndpoint blocks until it has a result, so it runs on its own thread while this one plays
  // the peer.
  auto result = std::async(std::launch::async, [&] { return tester->TestEndpoint(tested.Addr().ToString(), 5s); });
  auto [nonce, from] = tested.ReceiveRequest();
  EXPECT_EQ(client.bind->Port(), from.port) << "the test must leave from the WireGuard port";
  // The answer carries the right nonce but leaves from a socket that was never tested.
  elsewhere.Respond(nonce, from);
  EXPECT_TRUE(result.get().Success);
}

TEST_F(TesterTest, SilenceTimesOutAndALateAnswerChangesNothing) {
  Peer silent;
  auto result = std::async(std::launch::async, [&] { return tester->TestEndpoint(silent.Addr().ToString(), 100ms); });
  auto [nonce, from] = silent.ReceiveRequest();
  // Nothing has been sent back yet, so get() returns only once the 100 ms have run out. The nonce
  // was taken before that, which makes the answer below a true but late one.
  auto r = result.get();
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ("timeout waiting for response", r.Err->message());
  EXPECT_EQ(0u, tester->PendingCount()) << "a timed-out request stays pending";
  silent.Respond(nonce, from);  // late: only logged
  // A late answer gives no signal to wait on, so the client's pump thread simply gets time to read
  // it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(0u, tester->PendingCount());
}

TEST_F(TesterTest, AFloodOfForgedResponsesNeitherCompletesATestNorGrowsTheTable) {
  Peer target, attacker;
  auto result = std::async(std::launch::async, [&] { return tester->TestEndpoint(target.Addr().ToString(), 300ms); });
  auto [nonce, from] = target.ReceiveRequest();
  for (int i = 0; i < 5000; ++i) {
    bind::MagicNonce forged = nonce;
    // The xor value runs from 1 to 255 and is never 0, so each forged nonce differs from the real
    // one in exactly one byte. For i = 0 byte 0 is xored with 1, for i = 254 byte 6 with 255, for
    // i = 255 byte 7 with 1. That makes 8 * 255 = 2040 different nonces, repeated over the 5000
    // packets.
    forged[i % 8] ^= static_cast<uint8_t>(1 + i % 255);
    attacker.Respond(forged, from);
  }
  // The target itself stays silent, so the one genuine request has to end by its timeout despite
  // the flood.
  auto r = result.get();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(0u, tester->PendingCount());
  // The tester still works afterwards.
  PumpedBind site;
  EXPECT_TRUE(tester->TestEndpoint(site.Addr().ToString(), 2s).Success);
}

TEST_F(TesterTest, ManyEndpointsAreTestedAtOnceInOneWait) {
  PumpedBind a, b;
  Peer silent;
  auto start = std::chrono::steady_clock::now();
  // The silent peer sits between two that answer, which shows that its timeout spoils neither
  // neighbour and that results keep the order of the input.
  auto results = tester->TestEndpoints({a.Addr().ToString(), silent.Addr().ToString(), b.Addr().ToString()}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(3u, results.size());
  EXPECT_TRUE(results[0].Success);
  EXPECT_FALSE(results[1].Success);
  EXPECT_EQ(silent.Addr().ToString(), results[1].Endpoint);
  EXPECT_TRUE(results[2].Success);
  EXPECT_LT(took, 2s) << "the endpoints were waited for one after the other";
}

TEST_F(TesterTest, StopCancelsATestAtOnce) {
  Peer silent;
  // The timeout of 30 s is far beyond the 5 s allowed below, so a result within that time can only
  // come from Stop.
  auto result = std::async(std::launch::async, [&] { return tester->TestEndpoint(silent.Addr().ToString(), 30s); });
  // Waits until the request has gone out, so Stop meets a test in progress. Stopping earlier could
  // yield "tester not running" instead of the cancellation.
  silent.ReceiveRequest();
  tester->Stop();
  ASSERT_EQ(std::future_status::ready, result.wait_for(5s));
  auto r = result.get();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ("request cancelled", r.Err->message());
  auto after = tester->TestEndpoint(silent.Addr().ToString(), 10ms);
  EXPECT_EQ("tester not running", after.Err->message());
  // The restarted tester is left running; TearDown stops it.
  EXPECT_TRUE(tester->Start()) << "a stopped tester may start again";
  EXPECT_EQ("tester already running", tester->Start().error().message());
}

// New accepts a null bind; the refusal comes from Start.
TEST(Tester, RefusesToTestBeforeStartOrWithoutABind) {
  auto noBind = HolepunchTester::New(nullptr, {});
  EXPECT_EQ("sharedBind is nil", noBind->Start().error().message());
  PumpedBind b;
  auto t = HolepunchTester::New(b.bind, {});
  EXPECT_EQ("tester not running", t->TestEndpoint("127.0.0.1:1", 10ms).Err->message());
}

TEST(Tester, EndpointsWithoutAPortAreTestedAtTheRelayPort) {
  struct Case {
    std::string in, out;
  };
  // The colons of a bare IPv6 address must not be taken for a port separator: fd00::1 gains
  // brackets as well as the port, while [fd00::1]:7 already has one and stays as it is.
  for (const auto& c : std::vector<Case>{{"10.0.0.1", "10.0.0.1:21820"},
                                         {"10.0.0.1:51820", "10.0.0.1:51820"},
                                         {"fd00::1", "[fd00::1]:21820"},
                                         {"[fd00::1]:7", "[fd00::1]:7"}}) {
    EXPECT_EQ(c.out, WithDefaultTestPort(c.in)) << c.in;
  }
}

TEST(Tester, NamesAreResolvedOnceUntilTheDNSServersChange) {
  PumpedBind client, site;
  std::atomic<int> lookups{0};
  HolepunchTester::Options options;
  // Counts its calls to make caching visible. It is given the bare host name and returns an
  // address with the site's real port, which is where the request must go for the test to succeed.
  // It captures locals by reference, so they are declared before the tester and outlive it.
  options.resolve = [&](const std::string& name, const std::vector<std::string>&) -> Result<std::string> {
    ++lookups;
    if (name != "site.example") return Fail("no such host");
    return site.Addr().ToString();
  };
  auto t = HolepunchTester::New(client.bind, {}, options);
  ASSERT_TRUE(t->Start());
  EXPECT_TRUE(t->TestEndpoint("site.example", 2s).Success);
  EXPECT_TRUE(t->TestEndpoint("site.example", 2s).Success);
  EXPECT_EQ(1, lookups.load());
  // Setting the servers discards the remembered answer, so the count goes from 1 to 2 with the
  // next test.
  t->SetPublicDNS({"10.0.0.53"});
  EXPECT_TRUE(t->TestEndpoint("site.example", 2s).Success);
  EXPECT_EQ(2, lookups.load());
  auto bad = t->TestEndpoint("nowhere.example", 10ms);
  EXPECT_FALSE(bad.Success);
  // The resolver's own error is kept at the end of the message, after the name with the default
  // port added.
  EXPECT_EQ("failed to resolve UDP address nowhere.example:21820: no such host", bad.Err->message());
  t->Stop();
}

}  // namespace
}  // namespace norvan::holepunch
