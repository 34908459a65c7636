/*
 * Exercises the device that sits between a tunnel engine and a tun device, with a fake tun at one
 * end and the Engine helper at the other. Inbound packets are pumped from the fake in the
 * background, and the engine's Read collects them in batches; Write carries packets the other way.
 * In both directions rules registered by address may consume or rewrite a packet, and a guard
 * drops certain magic packets. The tun device can be added late, replaced while traffic flows, or
 * closed for good, and the tests check what a waiting or later call then returns.
 */
#include "device/middle_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/fake_tun_device.h"
#include "fakes/packets.h"

namespace norvan::device {
namespace {

using fakes::FakeTunDevice;
using fakes::IP;
using fakes::IPv4UDP;
using fakes::IPv6UDP;
using namespace std::chrono_literals;
using Packets = std::vector<std::vector<uint8_t>>;

constexpr int kEngineOffset = 32;  // the engine's headroom differs from the pump's on purpose

// The engine's side of the device: its buffers and what a read or write carries.
struct Engine {
  // Offers the device count buffers of 2048 bytes. The spans in bufs point into storage, so
  // storage must keep its size for as long as the engine is used.
  explicit Engine(int count = 8) : storage(count, std::vector<uint8_t>(2048)), sizes(count) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // Reads once and returns the packets (without headroom).
  std::vector<std::vector<uint8_t>> Read(MiddleDevice& dev) {
    auto n = dev.Read(bufs, sizes, kEngineOffset);
    EXPECT_TRUE(n) << n.error().message();
    std::vector<std::vector<uint8_t>> out;
    // Packet i starts after the headroom, and sizes[i] does not count that headroom. A failed read
    // is recorded above and then gives an empty list, as does a successful read of 0 packets.
    for (int i = 0; n && i < *n; ++i) {
      out.emplace_back(bufs[i].begin() + kEngineOffset, bufs[i].begin() + kEngineOffset + sizes[i]);
    }
    return out;
  }
  // Writes the packets with the engine's headroom; returns the device's result.
  Result<int> Write(MiddleDevice& dev, const std::vector<std::vector<uint8_t>>& packets, bool toTun = false) {
    std::vector<std::vector<uint8_t>> owned;
    std::vector<std::span<uint8_t>> spans;
    for (const auto& p : packets) {
      // A device that parsed the headroom by mistake would find IP version 0xe there, neither 4
      // nor 6.
      std::vector<uint8_t> b(kEngineOffset + p.size(), 0xee);
      std::copy(p.begin(), p.end(), b.begin() + kEngineOffset);
      owned.push_back(std::move(b));
    }
    // The spans point into owned, which has to live until the write returns. Handlers that rewrite
    // a packet change these copies and not the caller's vectors.
    for (auto& b : owned) spans.emplace_back(b);
    return toTun ? dev.WriteToTun(spans, kEngineOffset) : dev.Write(spans, kEngineOffset);
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
};

// Packets in these tests mostly go from kHost to kProxy, where rules usually sit, or to kSite,
// which stands for ordinary traffic.
const IPAddr kHost = IP("100.64.0.2");
const IPAddr kProxy = IP("100.64.0.53");
const IPAddr kSite = IP("10.1.0.7");

// Rules match on the address, so the payload need not be real DNS. Each call builds the same
// bytes, which lets a test compare against a fresh call.
std::vector<uint8_t> dnsQuery() { return IPv4UDP(kHost, kProxy, 40000, 53, "query"); }
std::vector<uint8_t> toSite(std::string_view payload) { return IPv4UDP(kHost, kSite, 40001, 9000, payload); }

// Wires a fake tun into a new device. The default batch of 8 equals the engine's 8 buffers, so one
// Read can take a full batch.
struct Fixture {
  Fixture(int batch = 8) {
    auto d = std::make_unique<FakeTunDevice>("tun0", 1380, batch);
    inner = d.get();
    dev = NewMiddleDevice(std::move(d));
  }
  // Owned by dev and valid only until AddDevice replaces the fake; after that a test needs its own
  // pointer to the new one.
  FakeTunDevice* inner;
  std::shared_ptr<MiddleDevice> dev;
  Engine engine;
};

TEST(MiddleDeviceTest, ConsumedPacketLeavesTheRestOfTheBatchInOrder) {
  Fixture f;
  std::vector<std::vector<uint8_t>> seenByProxy;
  // Returning true consumes the packet, so the engine never sees it. The handler copies the bytes
  // because the span does not own them.
  f.dev->AddRule(kProxy, [&](std::span<uint8_t> p) {
    seenByProxy.emplace_back(p.begin(), p.end());
    return true;
  });
  f.inner->QueueInbound({toSite("a"), dnsQuery(), toSite("b"), toSite("c")});
  auto got = f.engine.Read(*f.dev);
  EXPECT_EQ(got, (Packets{toSite("a"), toSite("b"), toSite("c")}));
  EXPECT_EQ(seenByProxy, Packets{dnsQuery()});
}

TEST(MiddleDeviceTest, IdleTrimFreesOnlyPooledBatchesAndTrafficGoesOn) {
  Fixture f(1);  // one packet per pump batch
  // Four batches pumped before the engine reads any: five batches exist (the fifth waits in
  // the pump's read), and the four the engine empties go to the pool.
  for (int i = 0; i < 4; ++i) f.inner->QueueInbound({toSite("burst " + std::to_string(i))});
  // Waits up to 5 s for the fifth read call, which shows that four batches were handed over and
  // the pump is back in the fake's read.
  for (int i = 0; i < 500 && f.inner->ReadCalls() < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(f.inner->ReadCalls(), 5);
  // With one packet per batch, each Read empties exactly one batch and returns it to the pool.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.engine.Read(*f.dev), Packets{toSite("burst " + std::to_string(i))});

  const MonoTime now = MonoClock::now();
  EXPECT_EQ(f.dev->TrimIdleBuffers(now), 0u) << "traffic just flowed";
  // The time is passed in, so no test has to sleep through the idle period. Of five batches, one
  // is held by the pump, which leaves four to free; the next trim finds the pool empty and frees
  // 0.
  EXPECT_EQ(f.dev->TrimIdleBuffers(now + MiddleDevice::kIdleTrimAfter + 1s), 4u) << "the pooled ones, not the pump's";
  EXPECT_EQ(f.dev->TrimIdleBuffers(now + MiddleDevice::kIdleTrimAfter + 2s), 0u);

  // The pump's own batch was left alone and the pool fills again.
  f.inner->QueueInbound({toSite("after the trim")});
  EXPECT_EQ(f.engine.Read(*f.dev), Packets{toSite("after the trim")});
  f.inner->QueueInbound({toSite("and again")});
  EXPECT_EQ(f.engine.Read(*f.dev), Packets{toSite("and again")});
}

// Rules on one address form a list in the order they were added, and the first handler that
// returns true ends it. RemoveRule drops the whole list of that address.
TEST(MiddleDeviceTest, RulesOnOneAddressAreTriedInOrderAndRemovedTogether) {
  Fixture f;
  std::vector<std::string> calls;
  bool firstConsumes = false;
  f.dev->AddRule(kProxy, [&](std::span<uint8_t>) {
    calls.push_back("first");
    return firstConsumes;
  });
  f.dev->AddRule(kProxy, [&](std::span<uint8_t>) {
    calls.push_back("second");
    return true;
  });
  // An IPv4 rule never matches the IPv4-mapped IPv6 form of its address.
  f.dev->AddRule(IP("::ffff:100.64.0.53"), [&](std::span<uint8_t>) {
    calls.push_back("mapped");
    return true;
  });

  f.inner->QueueInbound(dnsQuery());
  EXPECT_TRUE(f.engine.Read(*f.dev).empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  calls.clear();
  // The first handler captured this flag by reference, so the installed rule now consumes the
  // packet and the second is no longer reached.
  firstConsumes = true;
  // The same rules apply to writes, and a consumed packet still counts as 1 written.
  ASSERT_EQ(f.engine.Write(*f.dev, {dnsQuery()}).value(), 1);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});

  calls.clear();
  f.dev->RemoveRule(kProxy);
  f.inner->QueueInbound(dnsQuery());
  EXPECT_EQ(f.engine.Read(*f.dev), Packets{dnsQuery()});
  EXPECT_TRUE(calls.empty());
}

// Returning false lets the packet go on with whatever the handler changed in it, both towards the
// engine and towards the tun.
TEST(MiddleDeviceTest, HandlersMayRewriteThePacketInPlace) {
  Fixture f;
  f.dev->AddRule(kSite, [](std::span<uint8_t> p) {
    p[p.size() - 1] = 'Z';
    return false;
  });
  f.inner->QueueInbound(toSite("abc"));
  auto got = f.engine.Read(*f.dev);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].back(), 'Z');

  ASSERT_TRUE(f.engine.Write(*f.dev, {toSite("abc")}));
  ASSERT_EQ(f.inner->Written().size(), 1u);
  EXPECT_EQ(f.inner->Written()[0].back(), 'Z');
}

TEST(MiddleDeviceTest, MagicPacketsNeverCrossInEitherDirection) {
  // The 15-character prefix plus this 8-byte nonce makes 23 bytes, the shortest payload the guard
  // stops. Trailing bytes do not help a packet through, but with a 7-byte nonce the payload is 22
  // bytes and passes.
  std::string nonce = "12345678";
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    bool passes;
  } cases[] = {
      {"request v4", IPv4UDP(kHost, kSite, 1, 2, "DUZAZE_RUVU_ZID" + nonce), false},
      {"response v4", IPv4UDP(kHost, kSite, 1, 2, "REDAVE_DAVU_ZAZ" + nonce), false},
      {"response v4 with trailing bytes", IPv4UDP(kHost, kSite, 1, 2, "REDAVE_DAVU_ZAZ" + nonce + "xx"), false},
      {"response v6", IPv6UDP(IP("fd00::2"), IP("fd00::1"), 1, 2, "REDAVE_DAVU_ZAZ" + nonce), false},
      {"22-byte response", IPv4UDP(kHost, kSite, 1, 2, "REDAVE_DAVU_ZAZ1234567"), true},
      {"other text", IPv4UDP(kHost, kSite, 1, 2, "REDAVE_DAVU_ZAX" + nonce), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case keeps Written() down to that case's packets.
    Fixture f;
    // The marker shares the batch with the magic packet and must arrive either way, so a dropped
    // packet does not take its neighbours along.
    f.inner->QueueInbound({c.packet, toSite("marker")});
    auto read = f.engine.Read(*f.dev);
    EXPECT_EQ(read.size(), c.passes ? 2u : 1u);
    ASSERT_TRUE(f.engine.Write(*f.dev, {c.packet}));
    EXPECT_EQ(f.inner->Written().size(), c.passes ? 1u : 0u);
  }
}

TEST(MiddleDeviceTest, FullyConsumedWriteIsReportedAsWritten) {
  Fixture f;
  f.dev->AddRule(kProxy, [](std::span<uint8_t>) { return true; });
  auto n = f.engine.Write(*f.dev, {dnsQuery(), dnsQuery(), dnsQuery()});
  ASSERT_TRUE(n);
  // The result counts the packets taken from the engine, not those that reached the tun: all 3
  // were consumed and the fake saw none.
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(f.inner->Written().empty());

  // WriteToTun bypasses rules and the guard.
  ASSERT_EQ(f.engine.Write(*f.dev, {dnsQuery()}, /*toTun=*/true).value(), 1);
  EXPECT_EQ(f.inner->Written(), Packets{dnsQuery()});
}

// An interface with a jumbo MTU sends packets larger than the pump's usual buffers; they
// must reach the engine whole, and a small MTU keeps the usual buffers.
TEST(MiddleDeviceTest, PacketsUpToAJumboMTUReachTheEngine) {
  // An MTU of 1420 fits the usual buffer, 9000 needs 9000 bytes plus the pump's headroom, and 1 <<
  // 20 is held to the maximum.
  EXPECT_EQ(MiddleDevice::PumpBufferSize(1420), MiddleDevice::kPumpBufferSize);
  EXPECT_EQ(MiddleDevice::PumpBufferSize(9000), 9000 + MiddleDevice::kPumpOffset);
  EXPECT_EQ(MiddleDevice::PumpBufferSize(1 << 20), MiddleDevice::kMaxPumpBufferSize);

  auto inner = std::make_unique<FakeTunDevice>("tun0", 9000, 4);
  FakeTunDevice* raw = inner.get();
  auto dev = NewMiddleDevice(std::move(inner));
  // 28 bytes are the IPv4 header (20) and the UDP header (8), so the whole packet is 8900 bytes
  // long.
  std::vector<uint8_t> jumbo = IPv4UDP(kHost, kSite, 40001, 9000, std::string(8900 - 28, 'j'));
  ASSERT_EQ(jumbo.size(), 8900u);
  raw->QueueInbound({jumbo, toSite("small")});
  // The Engine helper's 2048-byte buffers could not hold this packet, so the test brings its own
  // with room for the full MTU after the headroom.
  std::vector<uint8_t> big(kEngineOffset + 9000);
  std::vector<uint8_t> small(kEngineOffset + 9000);
  std::vector<std::span<uint8_t>> bufs{big, small};
  std::vector<int> sizes(2);
  auto n = dev->Read(bufs, sizes, kEngineOffset);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 2);
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + kEngineOffset, big.begin() + kEngineOffset + sizes[0]), jumbo);
  EXPECT_EQ(sizes[1], static_cast<int>(toSite("small").size()));
}

// Without a device the batch size is 1 and a Read blocks instead of failing. Adding a device has
// to wake that same Read, and Close has to wake a later one with EndOfFile.
TEST(MiddleDeviceTest, ReadWaitsForADeviceAndEndsAtClose) {
  auto dev = NewMiddleDevice();
  EXPECT_EQ(dev->BatchSize(), 1);
  Engine engine;
  auto reader = std::async(std::launch::async, [&] { return engine.Read(*dev); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);

  auto inner = std::make_unique<FakeTunDevice>("tun1", 1280, 4);
  inner->QueueInbound(toSite("late"));
  dev->AddDevice(std::move(inner));
  // Taking the result also ends the first reader, so the engine's buffers are free for the next
  // one.
  EXPECT_EQ(reader.get(), Packets{toSite("late")});
  EXPECT_EQ(dev->BatchSize(), 4);
  EXPECT_EQ(dev->MTU().value(), 1280);
  EXPECT_EQ(dev->Name().value(), "tun1");

  // The only packet has been read, so this Read blocks with a device in place until Close ends it.
  auto blocked = std::async(std::launch::async, [&] { return dev->Read(engine.bufs, engine.sizes, kEngineOffset); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(dev->Close());
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::EndOfFile));
  EXPECT_TRUE(dev->Read(engine.bufs, engine.sizes, kEngineOffset).error().Is(ErrorKind::EndOfFile));
  EXPECT_TRUE(engine.Write(*dev, {toSite("x")}).error().Is(ErrorKind::EndOfFile));
  EXPECT_TRUE(dev->MTU().error().Is(ErrorKind::EndOfFile));
  EXPECT_TRUE(dev->Close());  // a second close is quiet

  // A device added after the close is closed (and released) at once.
  dev->AddDevice(std::make_unique<FakeTunDevice>());
  // A batch size of 1 is the value without a device; FakeTunDevice was not taken on after the
  // close.
  EXPECT_EQ(dev->BatchSize(), 1);
}

TEST(MiddleDeviceTest, ReplacementClosesTheOldDeviceAndHidesItsDownEvent) {
  Fixture f;
  f.inner->SendEvent(tun::Event::Up);
  // Taking the Up event first leaves the queue empty for the checks below.
  EXPECT_EQ(f.dev->Events().RecvFor(2s), tun::Event::Up);

  auto second = std::make_unique<FakeTunDevice>("tun0", 1380, 8);
  auto* secondRaw = second.get();
  auto* first = f.inner;
  first->SendEvent(tun::Event::Down);
  f.dev->AddDevice(std::move(second));  // closes (and destroys) the first device

  secondRaw->SendEvent(tun::Event::Down);
  secondRaw->SendEvent(tun::Event::MTUUpdate);
  // Neither the old device's Down nor the one sent by its replacement may come through: the next
  // event is the MTU update, and nothing follows it.
  EXPECT_EQ(f.dev->Events().RecvFor(2s), tun::Event::MTUUpdate);
  EXPECT_FALSE(f.dev->Events().TryRecv().has_value());

  // Traffic now flows through the second device.
  secondRaw->QueueInbound(toSite("via second"));
  EXPECT_EQ(f.engine.Read(*f.dev), Packets{toSite("via second")});
  ASSERT_TRUE(f.engine.Write(*f.dev, {toSite("out")}));
  EXPECT_EQ(secondRaw->Written(), Packets{toSite("out")});
}

TEST(MiddleDeviceTest, InjectedPacketsReachTheEngineThroughTheRules) {
  Fixture f;
  f.dev->InjectOutbound(toSite("injected"));
  // Nothing was queued on the fake, so this packet comes from the injection queue alone.
  EXPECT_EQ(f.engine.Read(*f.dev), Packets{toSite("injected")});

  f.dev->AddRule(kProxy, [](std::span<uint8_t>) { return true; });
  f.dev->InjectOutbound(dnsQuery());
  // A consumed injection ends the Read with 0 packets rather than leaving it blocked.
  EXPECT_TRUE(f.engine.Read(*f.dev).empty());

  // A packet larger than the engine's buffer is dropped, not truncated.
  f.dev->InjectOutbound(std::vector<uint8_t>(4000, 0x45));
  EXPECT_TRUE(f.engine.Read(*f.dev).empty());

  // The queue holds 100; more are dropped without blocking the injector.
  for (int i = 0; i < 150; ++i) f.dev->InjectOutbound(toSite("flood"));
  // Nobody read during the loop, so 50 of the 150 were dropped. Reading has to stop at 100,
  // because one more Read would wait for a packet that never comes.
  int received = 0;
  while (received < 100) received += static_cast<int>(f.engine.Read(*f.dev).size());
  EXPECT_EQ(received, 100);
}

TEST(MiddleDeviceTest, InnerReadErrorReachesTheEngineOnce) {
  Fixture f;
  f.inner->FailNextRead(Error("tun read failed"));
  auto r = f.dev->Read(f.engine.bufs, f.engine.sizes, kEngineOffset);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tun read failed");

  // The pump of that device has ended; a new device brings reads back.
  auto second = std::make_unique<FakeTunDevice>();
  second->QueueInbound(toSite("again"));
  f.dev->AddDevice(std::move(second));
  // The first Read after the replacement already returns the packet, so the old error is not
  // reported a second time.
  EXPECT_EQ(f.engine.Read(*f.dev), Packets{toSite("again")});
}

TEST(MiddleDeviceTest, WriteErrorOfAnOpenDeviceIsReturned) {
  Fixture f;
  f.inner->FailWrites(Error("no buffer space"));
  auto r = f.engine.Write(*f.dev, {toSite("x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no buffer space");
}

// A write may find its device closed by a replacement at that very moment. It must then go to the
// new device and not surface the error, unlike a write error of a device that is still open.
TEST(MiddleDeviceTest, WritesDuringReplacementAllArrive) {
  Fixture f(1);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    Engine e;
    while (!stop) {
      auto n = e.Write(*f.dev, {toSite("w")});
      // ASSERT only leaves the lambda here, so on a failure the writer thread ends and the join
      // below still returns.
      ASSERT_TRUE(n) << n.error().message();
      written += *n;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Each call closes the device that the writer may be using.
    f.dev->AddDevice(std::make_unique<FakeTunDevice>());
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  writer.join();
  EXPECT_GT(written.load(), 0);
}

TEST(MiddleDeviceTest, HostilePacketsPassWithoutCrashing) {
  Fixture f;
  std::atomic<int> handlerCalls{0};
  f.dev->AddRule(kProxy, [&](std::span<uint8_t>) {
    ++handlerCalls;
    return true;
  });
  auto longIHL = dnsQuery();
  longIHL[0] = 0x4f;  // IHL 60 bytes, beyond the packet
  auto truncated = dnsQuery();
  // The IPv4 destination fills bytes 16 to 19, so 19 bytes lack its last one and no rule can
  // match.
  truncated.resize(19);
  auto shortUDP = dnsQuery();
  shortUDP.resize(24);  // UDP header cut short
  auto v6Short = IPv6UDP(IP("fd00::2"), IP("fd00::1"), 1, 2, "x");
  // One byte less than the fixed 40-byte IPv6 header.
  v6Short.resize(39);
  std::vector<std::vector<uint8_t>> hostile = {{}, {0x45}, truncated, longIHL, shortUDP, v6Short, {0x60, 0, 0}};
  f.inner->QueueInbound(hostile);
  auto read = f.engine.Read(*f.dev);
  // Everything long enough to carry the proxy address was offered to the rule; the rest passes.
  EXPECT_EQ(handlerCalls.load(), 2);
  // Only longIHL and shortUDP hold a whole IPv4 destination and are consumed. The other 5 of the 7
  // are read, the empty one among them; on the write side that one is dropped as well, which
  // leaves 4.
  EXPECT_EQ(read.size(), hostile.size() - 2);
  ASSERT_TRUE(f.engine.Write(*f.dev, hostile));
  EXPECT_EQ(f.inner->Written().size(), hostile.size() - 3);  // the empty buffer is dropped too
}

}  // namespace
}  // namespace norvan::device
