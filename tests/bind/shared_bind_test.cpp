#include "bind/shared_bind.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "tun/fake_device.h"
#include "wireguard/device/device.h"

namespace norvan::bind {
namespace {

using namespace std::chrono_literals;
using wg::conn::Endpoint;
using wg::conn::ReceiveFunc;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

std::unique_ptr<UDPConn> listen(uint16_t port = 0) { return std::move(UDPConn::Listen({kLoopback, port}).value()); }
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string magic(std::string_view text, std::string_view nonce = "ABCDEFGH") { return std::string(text) + std::string(nonce); }

// What one call of a receive function delivered.
struct Received {
  Status status;
  std::vector<std::string> packets;
  std::vector<Endpoint> from;
};

Received receive(const ReceiveFunc& fn) {
  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(1500));
  std::vector<std::span<uint8_t>> packets(storage.begin(), storage.end());
  std::vector<int> sizes(4);
  std::vector<Endpoint> eps(4);
  auto n = fn(packets, sizes, eps);
  Received r;
  if (!n) {
    r.status = Fail(n.error());
    return r;
  }
  for (int i = 0; i < *n; ++i) {
    r.packets.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
    r.from.push_back(eps[i]);
  }
  return r;
}

// A peer socket on loopback that plays the other side.
struct Peer {
  explicit Peer(IPAddr at = kLoopback) : ip(at), conn(std::move(UDPConn::Listen({at, 0}).value())) {}
  IPAddr ip;
  std::unique_ptr<UDPConn> conn;
  AddrPort addr() const { return {ip, conn->LocalPort()}; }
  void SendTo(uint16_t port, std::string_view data) { ASSERT_TRUE(conn->WriteTo(bytes(data), {kLoopback, port})); }
  std::string Receive() {
    std::vector<uint8_t> buf(1500);
    UDPConn::Message msg{buf, 0, {}};
    auto n = conn->ReadBatch(std::span(&msg, 1));
    return n ? std::string(buf.begin(), buf.begin() + msg.size) : "";
  }
  // Every datagram already waiting (and any arriving within 200 ms).
  std::vector<std::string> Drain() {
    ReadInterrupt quiet;
    std::thread timer([&] {
      std::this_thread::sleep_for(200ms);
      quiet.Fire();
    });
    std::vector<std::string> got;
    std::vector<uint8_t> buf(1500);
    for (;;) {
      UDPConn::Message msg{buf, 0, {}};
      auto n = conn->ReadBatch(std::span(&msg, 1), &quiet);
      if (!n) break;
      got.emplace_back(buf.begin(), buf.begin() + msg.size);
    }
    timer.join();
    return got;
  }
};

class SharedBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_ = SharedBind::New(listen(), clock_).value();
    auto opened = bind_->Open(51820);
    ASSERT_TRUE(opened);
    fns_ = opened->first;
    ASSERT_EQ(fns_.size(), 2u);
    EXPECT_EQ(opened->second, bind_->Port());  // the requested port is ignored
  }
  void TearDown() override {
    while (bind_->GetRefCount() > 0) (void)bind_->Release();
  }
  FakeClock clock_;  // paces the magic replies
  std::shared_ptr<SharedBind> bind_;
  std::vector<ReceiveFunc> fns_;
  Peer peer_;
};

TEST_F(SharedBindTest, MagicRequestIsAnsweredAndNeverReachesTheEngine) {
  peer_.SendTo(bind_->Port(), magic("DUZAZE_RUVU_ZID", "12345678"));
  peer_.SendTo(bind_->Port(), "wireguard");
  auto r = receive(fns_[0]);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.packets, std::vector<std::string>{"wireguard"});
  EXPECT_EQ(r.from[0].dst, peer_.addr());
  EXPECT_EQ(peer_.Receive(), "REDAVE_DAVU_ZAZ12345678");
}

// Requests are answered at a bounded rate per source: the socket cannot be turned into a
// reflector towards a spoofed address, and other sources are answered meanwhile.
TEST_F(SharedBindTest, MagicRequestsAreAnsweredAtABoundedRatePerSource) {
  const auto burst = static_cast<std::size_t>(SharedBind::kMagicReplyLimits.burst);
  auto flood = [&](int count, std::string_view tag) {
    for (int i = 0; i < count; ++i) peer_.SendTo(bind_->Port(), magic("DUZAZE_RUVU_ZID", fmt::format("{}{:07}", tag, i)));
  };
  flood(60, "a");
  Peer other(IPAddr::V4(127, 0, 0, 2));  // another source
  other.SendTo(bind_->Port(), magic("DUZAZE_RUVU_ZID", "other-01"));
  peer_.SendTo(bind_->Port(), "end");
  EXPECT_EQ(receive(fns_[0]).packets, std::vector<std::string>{"end"});  // none of them reached the engine
  auto answered = peer_.Drain();
  ASSERT_EQ(answered.size(), burst);
  EXPECT_EQ(answered.front(), "REDAVE_DAVU_ZAZa0000000");
#ifndef _WIN32  // under Wine the second loopback source (127.0.0.2) gets no answer; checked on Linux
  EXPECT_EQ(other.Drain(), std::vector<std::string>{"REDAVE_DAVU_ZAZother-01"});
#endif

  // The source's budget comes back with time.
  clock_.Advance(std::chrono::seconds(1));
  flood(3, "b");
  peer_.SendTo(bind_->Port(), "end");
  EXPECT_EQ(receive(fns_[0]).packets, std::vector<std::string>{"end"});
  EXPECT_EQ(peer_.Drain().size(), 3u);
}

TEST_F(SharedBindTest, MagicResponsesGoToTheCallbackOrAreDropped) {
  std::promise<std::pair<AddrPort, MagicNonce>> got;
  bind_->SetMagicResponseCallback([&](const AddrPort& from, const MagicNonce& nonce) { got.set_value({from, nonce}); });
  peer_.SendTo(bind_->Port(), magic("REDAVE_DAVU_ZAZ", "nonce-01"));
  peer_.SendTo(bind_->Port(), "after response");
  EXPECT_EQ(receive(fns_[0]).packets, std::vector<std::string>{"after response"});
  auto [from, nonce] = got.get_future().get();
  EXPECT_EQ(from, peer_.addr());
  EXPECT_EQ(std::string(nonce.begin(), nonce.end()), "nonce-01");

  // Without a callback the response is still consumed; 22 bytes are ordinary traffic.
  bind_->SetMagicResponseCallback(nullptr);
  peer_.SendTo(bind_->Port(), magic("REDAVE_DAVU_ZAZ"));
  peer_.SendTo(bind_->Port(), magic("REDAVE_DAVU_ZAZ", "1234567"));
  EXPECT_EQ(receive(fns_[0]).packets, std::vector<std::string>{"REDAVE_DAVU_ZAZ1234567"});
}

TEST_F(SharedBindTest, SendDeliversEveryBufferInOrder) {
  auto ep = bind_->ParseEndpoint(peer_.addr().ToString());
  ASSERT_TRUE(ep);
  std::span<const uint8_t> bufs[] = {bytes("a"), bytes("b"), bytes("c")};
  ASSERT_TRUE(bind_->Send(bufs, *ep));
  std::string got;
  for (int i = 0; i < 3; ++i) got += peer_.Receive();
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(bind_->WriteToUDP(bytes("direct"), peer_.addr()));
  EXPECT_EQ(peer_.Receive(), "direct");

  EXPECT_FALSE(bind_->ParseEndpoint("not an endpoint"));
  auto st = bind_->Send(bufs, Endpoint{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not extract destination address from endpoint");
}

TEST_F(SharedBindTest, ReferenceCountClosesAtZeroAndNeverGoesNegative) {
  bind_->AddRef();
  EXPECT_EQ(bind_->GetRefCount(), 2);
  ASSERT_TRUE(bind_->Release());
  EXPECT_FALSE(bind_->IsClosed());
  ASSERT_TRUE(bind_->Release());
  EXPECT_TRUE(bind_->IsClosed());
  auto st = bind_->Release();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SharedBind reference count went negative");
  EXPECT_EQ(bind_->GetRefCount(), 0);

  EXPECT_TRUE(bind_->WriteToUDP(bytes("x"), peer_.addr()).error().Is(ErrorKind::Closed));
  EXPECT_TRUE(bind_->Open(0).error().Is(ErrorKind::Closed));
  EXPECT_EQ(bind_->CloseSocket().error().message(), "bind is closed");
  EXPECT_EQ(bind_->Rebind(listen()).error().message(), "bind is closed");
}

TEST_F(SharedBindTest, ReceiverWaitsThroughARebindAndGoesOnOnTheNewSocket) {
  auto pending = std::async(std::launch::async, [&] { return receive(fns_[0]); });
  auto port = bind_->CloseSocket();
  ASSERT_TRUE(port);

  std::span<const uint8_t> bufs[] = {bytes("x")};
  auto st = bind_->Send(bufs, Endpoint::FromAddrPort(peer_.addr()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Closed));
  EXPECT_TRUE(bind_->WriteToUDP(bytes("x"), peer_.addr()).error().Is(ErrorKind::Closed));
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);

  // The released port can be bound again at once.
  ASSERT_TRUE(bind_->Rebind(listen(*port)));
  EXPECT_EQ(bind_->Port(), *port);
  peer_.SendTo(*port, "after rebind");
  auto r = pending.get();
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.packets, std::vector<std::string>{"after rebind"});
  EXPECT_EQ(SharedBind::New(nullptr).error().message(), "udpConn cannot be nil");
  EXPECT_EQ(bind_->Rebind(nullptr).error().message(), "newConn cannot be nil");
}

// When no new socket can be had the waiting receiver hears of it instead of waiting on in
// silence; it then waits for a later rebind, which it goes on with.
TEST_F(SharedBindTest, FailedReopenWakesTheReceiversWithItsError) {
  auto pending = std::async(std::launch::async, [&] { return receive(fns_[0]); });
  auto port = bind_->CloseSocket();
  ASSERT_TRUE(port);
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  bind_->RebindFailed(Error("failed to create new UDP socket: address in use"));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "failed to create new UDP socket: address in use");
  EXPECT_FALSE(r.status.error().Is(ErrorKind::Closed));  // the engine keeps its receiver

  auto next = std::async(std::launch::async, [&] { return receive(fns_[0]); });
  EXPECT_EQ(next.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(bind_->Rebind(listen(*port)));
  peer_.SendTo(*port, "after a later rebind");
  EXPECT_EQ(next.get().packets, std::vector<std::string>{"after a later rebind"});

  // A failure reported while no rebind is under way concerns nobody.
  bind_->RebindFailed(Error("stale"));
  peer_.SendTo(*port, "still fine");
  EXPECT_EQ(receive(fns_[0]).packets, std::vector<std::string>{"still fine"});
}

TEST_F(SharedBindTest, BothReceiveFunctionsEndAtTheClose) {
  auto socketPath = std::async(std::launch::async, [&] { return receive(fns_[0]); });
  auto injectedPath = std::async(std::launch::async, [&] { return receive(fns_[1]); });
  ASSERT_TRUE(bind_->CloseSocket());  // the socket receiver now waits for a rebind that never comes
  EXPECT_EQ(socketPath.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(bind_->Release());
  for (auto* f : {&socketPath, &injectedPath}) {
    auto r = f->get();
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().Is(ErrorKind::Closed));
  }
}

TEST_F(SharedBindTest, EngineCloseEndsItsReceiversButKeepsTheSocketForOthers) {
  bind_->AddRef();  // the tunnel client's reference
  auto pending = std::async(std::launch::async, [&] { return receive(fns_[0]); });
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(bind_->Close());
  EXPECT_TRUE(pending.get().status.error().Is(ErrorKind::Closed));
  EXPECT_TRUE(receive(fns_[1]).status.error().Is(ErrorKind::Closed));
  EXPECT_FALSE(bind_->IsClosed());
  ASSERT_TRUE(bind_->WriteToUDP(bytes("hole punch"), peer_.addr()));
  EXPECT_EQ(peer_.Receive(), "hole punch");
}

// The engine as the daemon runs it: "wg set <if> listen-port N" reaches the engine's
// configuration text; the socket belongs to the tunnel client, so the port is ignored and
// the socket stays open however often it is asked. The engine gives its one reference back
// when it closes, and only then.
TEST_F(SharedBindTest, ListenPortOnTheEngineNeverClosesTheSharedSocket) {
  bind_->AddRef();  // the engine's own, given back when it closes
  tun::FakeDevice tun("fake0");
  auto engine = wg::device::Device::Create(tun, *bind_, logger::WireGuardLogger("wireguard: "), {.cryptoHelpers = 0});
  EXPECT_EQ(bind_->GetRefCount(), 2);
  ASSERT_TRUE(engine->Up());
  EXPECT_EQ(engine->ListenPort(), bind_->Port());
  for (uint16_t port : {uint16_t(40001), uint16_t(40002), uint16_t(40002)}) {
    ASSERT_TRUE(engine->IpcSet("listen_port=" + std::to_string(port) + "\n"));
    EXPECT_FALSE(bind_->IsClosed());
    EXPECT_EQ(bind_->GetRefCount(), 2);
    EXPECT_EQ(engine->ListenPort(), bind_->Port());
  }
  ASSERT_TRUE(engine->Down());
  ASSERT_TRUE(engine->Up());
  EXPECT_EQ(bind_->GetRefCount(), 2);
  ASSERT_TRUE(bind_->WriteToUDP(bytes("still open"), peer_.addr()));
  EXPECT_EQ(peer_.Receive(), "still open");

  engine->Close();
  engine->Close();
  EXPECT_EQ(bind_->GetRefCount(), 1);
  EXPECT_FALSE(bind_->IsClosed());
  ASSERT_TRUE(bind_->Release());
  EXPECT_TRUE(bind_->IsClosed());
}

TEST_F(SharedBindTest, InjectedPacketsAndTheAlternativeSender) {
  auto from = Endpoint::FromAddrPort({IPAddr::V4(10, 0, 0, 9), 51820});
  ASSERT_TRUE(bind_->InjectPacket({'h', 'i'}, from));
  auto r = receive(fns_[1]);
  EXPECT_EQ(r.packets, std::vector<std::string>{"hi"});
  EXPECT_EQ(r.from[0], from);

  struct Recorder : PacketConn {
    Status WriteTo(std::span<const uint8_t> d, const AddrPort& to) override {
      sent.emplace_back(std::string(d.begin(), d.end()) + "->" + to.ToString());
      return {};
    }
    std::vector<std::string> sent;
  };
  auto rec = std::make_shared<Recorder>();
  bind_->SetNetstackConn(rec);
  bind_->AddNetstackEndpoint(from.dst);
  std::span<const uint8_t> bufs[] = {bytes("p")};
  ASSERT_TRUE(bind_->Send(bufs, from));
  ASSERT_TRUE(bind_->Send(bufs, Endpoint::FromAddrPort(peer_.addr())));
  EXPECT_EQ(rec->sent, std::vector<std::string>{"p->10.0.0.9:51820"});
  EXPECT_EQ(peer_.Receive(), "p");
  bind_->ClearNetstackConn();
  EXPECT_EQ(bind_->GetNetstackConn(), nullptr);
}

}  // namespace
}  // namespace norvan::bind
