/*
 * Runs UDP sockets against each other on loopback: batched sends and reads, coalesced receives,
 * waking of blocked readers, and mixed address families. A test opens sockets on ports picked by
 * the system, writes to the peer's loopback address and reads into messages whose buffers it owns.
 * Blocked reads run in a second thread, and the test ends them by closing the socket or firing an
 * interrupt, then checks the error kind that comes back.
 */
#include "base/udp_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace norvan {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, which LocalPort then reports.
const AddrPort kLoopback{IPAddr::V4(127, 0, 0, 1), 0};

std::unique_ptr<UDPConn> listen(AddrPort at = kLoopback) {
  auto c = UDPConn::Listen(at);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// The span only views the text, so the string behind it must outlive the send.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

AddrPort loopbackOf(const UDPConn& c) { return AddrPort{IPAddr::V4(127, 0, 0, 1), c.LocalPort()}; }

TEST(UDPConnTest, BatchesGoOutInOrderAndComeBackTogether) {
  auto a = listen();
  auto b = listen();
  std::span<const uint8_t> out[] = {bytes("one"), bytes("two"), bytes("three")};
  ASSERT_TRUE(a->WriteBatchTo(out, loopbackOf(*b)));

  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(64));
  std::vector<UDPConn::Message> msgs(8);
  for (std::size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = storage[i];
  int total = 0;
  std::vector<std::string> got;
  // One read may return fewer datagrams than were sent, so the loop counts until all three are in.
  while (total < 3) {
    auto n = b->ReadBatch(std::span(msgs).subspan(0, 8));
    ASSERT_TRUE(n) << n.error().message();
    for (int i = 0; i < *n; ++i) {
      got.emplace_back(msgs[i].buf.begin(), msgs[i].buf.begin() + msgs[i].size);
      EXPECT_EQ(msgs[i].from, loopbackOf(*a));
    }
    total += *n;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

// Runs of equal-sized datagrams leave as one segmented send and may arrive coalesced; the
// reader gets them back one by one, in order, across calls that take three at a time.
TEST(UDPConnTest, SegmentedSendsAndCoalescedReceivesKeepEveryDatagram) {
  auto a = listen();
  auto b = listen();
  // The result is ignored here because the datagrams must come back the same with or without
  // coalescing.
  b->EnableReceiveCoalescing();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(std::string(1000, char('a' + i)));
  // A shorter datagram may close a run of equal ones: 20 of 1000 bytes, then these 10.
  sent.push_back("short tail");
  sent.push_back(std::string(1200, 'z'));  // longer than the run before it: a new run
  std::vector<std::span<const uint8_t>> out;
  for (const auto& s : sent) out.push_back(bytes(s));
  ASSERT_TRUE(a->WriteBatchTo(out, loopbackOf(*b)));

  // Has to live across the calls: when one receive yields more datagrams than the three slots
  // hold, the rest wait here for the next call.
  ReadState state;
  std::vector<std::vector<uint8_t>> storage(3, std::vector<uint8_t>(1500));
  std::vector<UDPConn::Message> msgs(3);
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    for (std::size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = storage[i];
    auto n = b->ReadBatch(msgs, nullptr, &state);
    ASSERT_TRUE(n) << n.error().message();
    for (int i = 0; i < *n; ++i) {
      got.emplace_back(storage[i].begin(), storage[i].begin() + msgs[i].size);
      EXPECT_EQ(msgs[i].from, loopbackOf(*a));
    }
  }
  EXPECT_EQ(got, sent);

  // A coalescing socket refuses readers that bring no state rather than truncate.
  if (b->EnableReceiveCoalescing()) {
    EXPECT_FALSE(b->ReadBatch(msgs));
  }
}

TEST(UDPConnTest, CloseWakesBlockedReadersAndFreesThePort) {
  auto c = listen();
  uint16_t port = c->LocalPort();
  std::vector<uint8_t> buf(64);
  UDPConn::Message msg{buf, 0, {}};
  auto reader = std::async(std::launch::async, [&] { return c->ReadBatch(std::span(&msg, 1)); });
  // Still no result after 30 ms, so the read is taken to be blocked before the close.
  EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(c->Close());
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Closed));
  EXPECT_TRUE(c->WriteTo(bytes("x"), kLoopback).error().Is(ErrorKind::Closed));
  EXPECT_FALSE(c->Close());

  // The port is free again as soon as Close returns.
  auto again = UDPConn::Listen(AddrPort{IPAddr::V4(127, 0, 0, 1), port});
  EXPECT_TRUE(again) << again.error().message();
}

TEST(UDPConnTest, InterruptEndsOneReaderOnly) {
  auto c = listen();
  ReadInterrupt interrupt;
  std::vector<uint8_t> buf(64);
  UDPConn::Message msg{buf, 0, {}};
  auto reader = std::async(std::launch::async, [&] { return c->ReadBatch(std::span(&msg, 1), &interrupt); });
  EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout);
  interrupt.Fire();
  // Waiting for the result also ends the reader's use of msg and buf, which are read into again
  // below.
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Canceled));

  // The socket itself still works.
  auto peer = listen();
  ASSERT_TRUE(peer->WriteTo(bytes("still here"), loopbackOf(*c)));
  auto n = c->ReadBatch(std::span(&msg, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + msg.size), "still here");
}

TEST(UDPConnTest, DualStackSocketReachesIPv4Peers) {
  auto c = UDPConn::Listen(AddrPort{*IPAddr::Parse("::"), 0});
  // A host without IPv6 cannot open this socket, which is no failure of the code under test.
  if (!c) GTEST_SKIP() << "no IPv6: " << c.error().message();
  auto peer = listen();
  ASSERT_TRUE((*c)->WriteTo(bytes("hi"), loopbackOf(*peer)));
  std::vector<uint8_t> buf(16);
  UDPConn::Message msg{buf, 0, {}};
  ASSERT_EQ(peer->ReadBatch(std::span(&msg, 1)).value(), 1);
  EXPECT_EQ(msg.size, 2);

  // An IPv4 socket cannot reach an IPv6 peer.
  auto v4 = listen();
  // The send is refused for its address family, so nothing needs to listen on port 9.
  auto st = v4->WriteTo(bytes("x"), AddrPort{*IPAddr::Parse("::1"), 9});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address family not supported"), std::string::npos);
}

}  // namespace
}  // namespace norvan
