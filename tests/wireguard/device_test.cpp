// Two devices over in-memory tunnels and an in-memory network: handshakes, traffic both
// ways, roaming, source checks, hostile datagrams and the configuration text.
#include <algorithm>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include "tun/fake_device.h"
#include "wireguard/conn/fake_bind.h"
#include "wireguard/crypto/crypto.h"
#include "base/pages.h"
#include "wireguard/device/device.h"
#include "wireguard/device/device_impl.h"
#include "wireguard/test_util.h"

namespace norvan::wg {
namespace {

using namespace std::chrono_literals;
using testing::MakeIPv4UDP;

namespace testing_util {
template <class F>
bool Eventually(F ok, Duration timeout = 5s) {
  auto end = MonoClock::now() + timeout;
  while (MonoClock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}
}  // namespace testing_util

struct Side {
  Side(conn::FakeNetwork& net, std::string name, AddrPort at, const Clock* clock = &SystemClock())
      : tun(name), bind(net, at), priv(crypto::GeneratePrivateKey()), pub(crypto::PublicKey(priv)) {
    device::DeviceOptions options;
    options.clock = clock;
    dev = device::Device::Create(tun, bind, logger::WireGuardLogger(name + ": "), options);
  }
  ~Side() { dev->Close(); }
  std::string PrivHex() const { return crypto::KeyToHex(priv.span()); }
  std::string PubHex() const { return crypto::KeyToHex(pub); }
  std::string Get() { return dev->IpcGet().value_or(""); }

  tun::FakeDevice tun;
  conn::FakeBind bind;
  crypto::Secret32 priv;
  crypto::Key pub;
  std::unique_ptr<device::Device> dev;
};

// The value of `key` in the device part of a get text, or in the block of peer `peer`.
std::string valueOf(const std::string& text, const std::string& key, const std::string& peer = "") {
  std::string block;  // "" while in the device part
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    auto eq = line.find('=');
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") block = v;
    if (k == key && block == peer) return v;
  }
  return "";
}

class DeviceTest : public ::testing::Test {
 protected:
  conn::FakeNetwork net;
  Side a{net, "a", *AddrPort::Parse("192.0.2.1:51820")};
  Side b{net, "b", *AddrPort::Parse("192.0.2.2:51821")};
  const std::array<uint8_t, 4> ipA{10, 0, 0, 1}, ipB{10, 0, 0, 2};

  void SetUp() override { pair(a, b); }

 public:
  // a (10.0.0.1, at 192.0.2.1:51820) knows b's endpoint; b (10.0.0.2) learns a's.
  static void pair(Side& a, Side& b) {
    ASSERT_TRUE(a.dev->IpcSet("private_key=" + a.PrivHex() + "\nlisten_port=51820\npublic_key=" + b.PubHex() +
                              "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_TRUE(b.dev->IpcSet("private_key=" + b.PrivHex() + "\npublic_key=" + a.PubHex() +
                              "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128"));
    ASSERT_TRUE(a.dev->Up());
    ASSERT_TRUE(b.dev->Up());
  }

  // Sends a packet into one tunnel and expects it out of the other, unchanged.
  static void expectDelivered(Side& from, Side& to, const std::vector<uint8_t>& packet) {
    ASSERT_TRUE(from.tun.SendFromHost(packet));
    auto got = to.tun.ReceiveToHost(5s);
    ASSERT_TRUE(got) << "nothing arrived";
    EXPECT_EQ(*got, packet);
  }
};

TEST_F(DeviceTest, HandshakeThenTrafficBothWays) {
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "ping"));
  expectDelivered(b, a, MakeIPv4UDP(ipB, ipA, "pong"));
  for (int i = 0; i < 50; ++i) expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, std::string(100 + i, 'x')));

  std::string getB = b.Get();
  EXPECT_EQ(valueOf(getB, "endpoint", a.PubHex()), "192.0.2.1:51820") << "learned from the handshake";
  EXPECT_NE(valueOf(getB, "last_handshake_time_sec", a.PubHex()), "0");
  EXPECT_GT(std::stoull(valueOf(getB, "rx_bytes", a.PubHex())), 50u * 132);
  EXPECT_GT(std::stoull(valueOf(a.Get(), "tx_bytes", b.PubHex())), 50u * 132);
  EXPECT_EQ(valueOf(a.Get(), "listen_port"), "51820");
  // The counters the status reads without a configuration text agree with the text.
  auto traffic = b.dev->TrafficCounters();
  getB = b.Get();
  EXPECT_EQ(traffic.rxBytes, std::stoull(valueOf(getB, "rx_bytes", a.PubHex())));
  EXPECT_EQ(traffic.txBytes, std::stoull(valueOf(getB, "tx_bytes", a.PubHex())));

  // The daemon repeats the private key with every peer update: the same key keeps sessions.
  const std::string before = valueOf(a.Get(), "last_handshake_time_nsec", b.PubHex());
  ASSERT_TRUE(a.dev->IpcSet("private_key=" + a.PrivHex() + "\npublic_key=" + b.PubHex() + "\nallowed_ip=10.0.0.2/32\n"));
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "same session"));
  EXPECT_EQ(valueOf(a.Get(), "last_handshake_time_nsec", b.PubHex()), before);
}

TEST_F(DeviceTest, InitiatorRoamsToANewAddress) {
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "before"));
  a.bind.MoveTo(*AddrPort::Parse("198.51.100.7:4000"));
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "after"));
  EXPECT_EQ(valueOf(b.Get(), "endpoint", a.PubHex()), "198.51.100.7:4000");
  expectDelivered(b, a, MakeIPv4UDP(ipB, ipA, "reply reaches the new address"));
}

// A relay can follow a session only from a handshake it forwarded, so a session moved to
// another endpoint by configuration handshakes there at once, rate limit or not.
TEST_F(DeviceTest, ASessionMovedToAnotherEndpointHandshakesThereAtOnce) {
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "before"));
  // Past the responder's flood limit of initiations per peer.
  std::this_thread::sleep_for(50ms);
  std::string before = valueOf(a.Get(), "last_handshake_time_nsec", b.PubHex());
  b.bind.MoveTo(*AddrPort::Parse("198.51.100.9:5000"));
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + b.PubHex() + "\nupdate_only=true\nendpoint=198.51.100.9:5000"));
  EXPECT_TRUE(testing_util::Eventually([&] { return valueOf(a.Get(), "last_handshake_time_nsec", b.PubHex()) != before; }))
      << "no handshake on the new path";
  // The same endpoint again is no move.
  std::this_thread::sleep_for(50ms);
  before = valueOf(a.Get(), "last_handshake_time_nsec", b.PubHex());
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + b.PubHex() + "\nupdate_only=true\nendpoint=198.51.100.9:5000"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(before, valueOf(a.Get(), "last_handshake_time_nsec", b.PubHex()));
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "after"));
}

TEST_F(DeviceTest, DropsForbiddenSourcesAndHostileDatagrams) {
  std::vector<std::vector<uint8_t>> captured;
  std::mutex mu;
  net.SetTap([&](const AddrPort&, const AddrPort& to, std::span<const uint8_t> d) {
    std::lock_guard lock(mu);
    if (to.port == 51821) captured.emplace_back(d.begin(), d.end());
  });
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "first"));
  net.SetTap(nullptr);

  // A source the peer may not use: decrypted, then dropped.
  ASSERT_TRUE(a.tun.SendFromHost(MakeIPv4UDP({10, 9, 9, 9}, ipB, "spoofed")));

  // Garbage of every shape, replays of real traffic, and a transport header for an unknown
  // index, straight at b's socket.
  const AddrPort bAddr = *AddrPort::Parse("192.0.2.2:51821");
  const AddrPort evil = *AddrPort::Parse("203.0.113.66:666");
  std::vector<std::vector<uint8_t>> hostile = {{}, {1}, {4, 0, 0, 0}, {1, 0, 0, 0, 9, 9}};
  for (std::size_t len : {32u, 64u, 92u, 148u, 1500u}) {
    for (uint8_t type : {1, 2, 3, 4, 5}) {
      std::vector<uint8_t> d(len, 0xa5);
      d[0] = type;
      d[1] = d[2] = d[3] = 0;
      hostile.push_back(d);
    }
  }
  {
    std::lock_guard lock(mu);
    for (auto& c : captured) hostile.push_back(c);  // replays: handshake and transport
    for (auto c : captured) {
      c.back() ^= 1;  // tampered copies
      hostile.push_back(c);
    }
  }
  for (auto& h : hostile) net.Deliver(evil, bAddr, h);

  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "still fine"));
  EXPECT_FALSE(b.tun.ReceiveToHost(200ms)) << "nothing else reached the tunnel";
  EXPECT_EQ(valueOf(b.Get(), "endpoint", a.PubHex()), "192.0.2.1:51820") << "replays did not move the endpoint";
}

TEST_F(DeviceTest, AnswersAHandshakeFloodWithCookies) {
  std::vector<uint8_t> initiation;
  std::atomic<int> cookies{0};
  const AddrPort evil = *AddrPort::Parse("203.0.113.66:666");
  std::mutex mu;
  net.SetTap([&](const AddrPort&, const AddrPort& to, std::span<const uint8_t> d) {
    std::lock_guard lock(mu);
    if (d.size() == 148 && initiation.empty()) initiation.assign(d.begin(), d.end());
    if (to == evil && d.size() == 64 && d[0] == 3) ++cookies;
  });
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "first"));
  std::vector<uint8_t> copy;
  {
    std::lock_guard lock(mu);
    copy = initiation;
  }
  ASSERT_EQ(copy.size(), 148u);
  // Valid mac1, stale timestamp: each copy costs b a Diffie-Hellman until it is under load
  // and asks the flooding address to prove itself with a cookie instead.
  const AddrPort bAddr = *AddrPort::Parse("192.0.2.2:51821");
  for (int i = 0; i < 3000; ++i) net.Deliver(evil, bAddr, copy);
  EXPECT_TRUE(testing_util::Eventually([&] { return cookies.load() > 0; }));
  net.SetTap(nullptr);
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "the session carries on"));
}

TEST_F(DeviceTest, DownStopsAndUpStartsAgain) {
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "up"));
  ASSERT_TRUE(b.dev->Down());
  ASSERT_TRUE(a.tun.SendFromHost(MakeIPv4UDP(ipA, ipB, "lost")));
  EXPECT_FALSE(b.tun.ReceiveToHost(300ms));
  ASSERT_TRUE(b.dev->Up());
  // b forgot its sessions; a's next packets go out on its old session and are dropped
  // until a handshakes again. Make it do so now.
  ASSERT_TRUE(a.dev->Down());
  ASSERT_TRUE(a.dev->Up());
  expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, "again"));
}

// Pages of [p, p + len) that are resident, or -1 where the system does not say.
long residentPages(const uint8_t* p, std::size_t len) {
#if defined(__linux__)
  const std::size_t page = PageBuffer::PageSize();
  std::vector<unsigned char> vec((len + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(p), len, vec.data()) != 0) return -1;
  return std::count_if(vec.begin(), vec.end(), [](unsigned char v) { return v & 1; });
#else
  (void)p;
  (void)len;
  return -1;
#endif
}

TEST(BatchBuffersTest, GivesPagesBackOnlyAfterAQuietSpell) {
  constexpr std::size_t kCount = 8, kSize = 65536;
  device::BatchBuffers bufs(kCount, kSize);
  const long pages = static_cast<long>(kCount * kSize / PageBuffer::PageSize());
  auto fill = [&](uint8_t v) {
    for (std::size_t i = 0; i < kCount; ++i) std::memset(bufs[i].data(), v, kSize);
  };
  auto holds = [&](uint8_t v) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (std::any_of(bufs[i].begin(), bufs[i].end(), [v](uint8_t b) { return b != v; })) return false;
    }
    return true;
  };
  if (long r = residentPages(bufs[0].data(), kCount * kSize); r >= 0) {
    EXPECT_EQ(r, 0) << "untouched";
  }

  // Traffic keeps coming at gaps just under the idle time: nothing is given back.
  MonoTime t = MonoClock::now();
  for (int batch = 0; batch < 4; ++batch, t += device::kIdleTrimAfter - 1ms) {
    fill(static_cast<uint8_t>(batch));
    EXPECT_FALSE(bufs.BatchDone(t)) << "batch " << batch;
    EXPECT_TRUE(holds(static_cast<uint8_t>(batch)));
  }
  const long before = residentPages(bufs[0].data(), kCount * kSize);
  if (before >= 0) {
    EXPECT_EQ(before, pages);
  }

  // The first batch after a quiet spell gives every page back, once.
  t += 1ms + 1s;
  EXPECT_TRUE(bufs.BatchDone(t));
  if (before >= 0) {
    EXPECT_EQ(residentPages(bufs[0].data(), kCount * kSize), 0);
  }
  EXPECT_FALSE(bufs.BatchDone(t + 1ms));

  // The buffers work as before afterwards.
  fill(0x5a);
  EXPECT_TRUE(holds(0x5a));
  EXPECT_FALSE(bufs.BatchDone(t + 2ms));
}

// Both packet paths give their pages back after a quiet spell (the device's clock is moved
// on), and the batches that follow travel as before.
TEST(DeviceIdleTest, TrafficAfterAQuietSpellStillFlows) {
  FakeClock clock;
  conn::FakeNetwork net;
  Side a{net, "a", *AddrPort::Parse("192.0.2.1:51820"), &clock};
  Side b{net, "b", *AddrPort::Parse("192.0.2.2:51821"), &clock};
  DeviceTest::pair(a, b);
  const std::array<uint8_t, 4> ipA{10, 0, 0, 1}, ipB{10, 0, 0, 2};
  for (int i = 0; i < 20; ++i) DeviceTest::expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, std::string(1300, 'a')));
  DeviceTest::expectDelivered(b, a, MakeIPv4UDP(ipB, ipA, "reply"));
  for (int spell = 0; spell < 2; ++spell) {
    clock.Advance(device::kIdleTrimAfter + 1s);
    for (int i = 0; i < 3; ++i) {
      DeviceTest::expectDelivered(a, b, MakeIPv4UDP(ipA, ipB, std::string(1000 + i, 'b')));
      DeviceTest::expectDelivered(b, a, MakeIPv4UDP(ipB, ipA, std::string(900 + i, 'c')));
    }
  }
}

TEST(DeviceIpcTest, ConfigurationSemantics) {
  conn::FakeNetwork net;
  Side d{net, "d", *AddrPort::Parse("192.0.2.5:1000")};
  const std::string p1 = crypto::KeyToHex(crypto::PublicKey(crypto::GeneratePrivateKey()));
  const std::string p2 = crypto::KeyToHex(crypto::PublicKey(crypto::GeneratePrivateKey()));
  const std::string psk(64, 'a');

  ASSERT_TRUE(d.dev->IpcSet("private_key=" + d.PrivHex() + "\nfwmark=7\npublic_key=" + p1 +
                            "\npreshared_key=" + psk +
                            "\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n"
                            "persistent_keepalive_interval=25\nprotocol_version=1\n"));
  // No trailing line feed; the range moves from p1 to p2.
  ASSERT_TRUE(d.dev->IpcSet("public_key=" + p2 + "\nallowed_ip=10.2.3.4/16"));
  // update_only does not create; our own key is ignored.
  const std::string p3 = crypto::KeyToHex(crypto::PublicKey(crypto::GeneratePrivateKey()));
  ASSERT_TRUE(d.dev->IpcSet("public_key=" + p3 + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"));
  ASSERT_TRUE(d.dev->IpcSet("public_key=" + d.PubHex() + "\nallowed_ip=10.4.0.0/16\n"));

  std::string get = d.Get();
  EXPECT_EQ(get, "private_key=" + d.PrivHex() + "\nfwmark=7\n" +
                     "public_key=" + p1 + "\npreshared_key=" + psk + "\nprotocol_version=1\n" +
                     "endpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n" +
                     "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\n" +
                     "public_key=" + p2 + "\npreshared_key=" + std::string(64, '0') + "\nprotocol_version=1\n" +
                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n" +
                     "persistent_keepalive_interval=0\nallowed_ip=10.2.0.0/16\n");

  ASSERT_TRUE(d.dev->IpcSet("public_key=" + p1 + "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/24\n"));
  EXPECT_NE(d.Get().find("allowed_ip=10.9.0.0/24"), std::string::npos);
  EXPECT_EQ(d.Get().find("allowed_ip=10.1.0.0/16"), std::string::npos);
  ASSERT_TRUE(d.dev->IpcSet("public_key=" + p1 + "\nremove=true\n"));
  EXPECT_EQ(d.Get().find(p1), std::string::npos);
  ASSERT_TRUE(d.dev->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(d.Get().find("public_key="), std::string::npos);

  struct Bad {
    std::string text;
    IpcErrorCode code;
  };
  const std::vector<Bad> bad = {
      {"no equals sign\n", IpcErrorCode::Protocol},
      {"private_key=xyz\n", IpcErrorCode::Invalid},
      {"listen_port=70000\n", IpcErrorCode::Invalid},
      {"fwmark=-1\n", IpcErrorCode::Invalid},
      {"replace_peers=yes\n", IpcErrorCode::Invalid},
      {"bogus=1\n", IpcErrorCode::Invalid},
      {"public_key=" + p1 + "\nendpoint=nowhere\n", IpcErrorCode::Invalid},
      {"public_key=" + p1 + "\nallowed_ip=10.0.0.0/33\n", IpcErrorCode::Invalid},
      {"public_key=" + p1 + "\nprotocol_version=2\n", IpcErrorCode::Invalid},
      {"public_key=" + p1 + "\npersistent_keepalive_interval=x\n", IpcErrorCode::Invalid},
      {"public_key=" + p1 + "\nupdate_only=false\n", IpcErrorCode::Invalid},
      {"public_key=" + p1 + "\nwhatever=1\n", IpcErrorCode::Invalid},
      {"public_key=short\n", IpcErrorCode::Invalid},
  };
  for (const Bad& c : bad) {
    auto st = d.dev->IpcSet(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(IpcErrno(st.error()), static_cast<int64_t>(c.code)) << c.text << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace norvan::wg
