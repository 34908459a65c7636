// The daemon's packet path against a real peer: our engine runs in this process on a
// MiddleDevice over a real TUN interface and on a SharedBind, both created inside namespace
// A; wireguard-go runs in namespace B behind a veth pair. The peer is configured with the
// daemon's own configuration texts. Pings cross the tunnel; a magic test request sent from
// B to the bind's port is answered and never reaches the engine; magic packets inside the
// tunnel never reach the host.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/base64.h"
#include "base/udp_conn.h"
#include "bind/magic_packet.h"
#include "bind/shared_bind.h"
#include "device/middle_device.h"
#include "integration/wireguard/netns.h"
#include "peers/wg_config.h"
#include "tun/tun.h"
#include "wireguard/device/device.h"

namespace norvan {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Link;
using testing::Netns;
using testing::Program;
using testing::ShOut;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs `fn` with this thread inside the named namespace, so that the TUN interface and the
// sockets it creates live there.
template <class F>
auto insideNamespace(const std::string& ns, F fn) {
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(setns(target, CLONE_NEWNET), 0);
  auto result = fn();
  EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
  close(target);
  close(self);
  return result;
}

// The engine's view of the shared bind: everything its receive functions deliver is looked
// at for magic test packets before the engine gets it.
class WatchingBind final : public wg::conn::Bind {
 public:
  explicit WatchingBind(std::shared_ptr<bind::SharedBind> inner) : inner_(std::move(inner)) {}
  Result<std::pair<std::vector<wg::conn::ReceiveFunc>, uint16_t>> Open(uint16_t port) override {
    auto opened = inner_->Open(port);
    if (!opened) return opened;
    for (auto& fn : opened->first) {
      fn = [this, fn](auto packets, auto sizes, auto eps) {
        auto n = fn(packets, sizes, eps);
        for (int i = 0; n && i < *n; ++i) {
          ++delivered;
          if (bind::ClassifyMagic(packets[i].first(static_cast<std::size_t>(sizes[i]))) != bind::MagicKind::None) {
            ++magicSeen;
          }
        }
        return n;
      };
    }
    return opened;
  }
  Status Close() override { return inner_->Close(); }
  Status Release() override { return inner_->Release(); }
  bool SharesSocket() const override { return inner_->SharesSocket(); }
  Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const wg::conn::Endpoint& ep) override {
    return inner_->Send(bufs, ep);
  }
  Result<wg::conn::Endpoint> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  int BatchSize() override { return inner_->BatchSize(); }

  std::atomic<int> delivered{0};
  std::atomic<int> magicSeen{0};

 private:
  std::shared_ptr<bind::SharedBind> inner_;
};

class PacketPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Link(a_, p_ + "va", "192.168.78.1/24", b_, p_ + "vb", "192.168.78.2/24");

    auto created = insideNamespace(a_.name(), [&] {
      auto tunDev = tun::CreateTUN(p_ + "t", 1420);
      auto conn = UDPConn::Listen({IPAddr::V4(0, 0, 0, 0), 0});
      return std::pair(std::move(tunDev), std::move(conn));
    });
    ASSERT_TRUE(created.first) << created.first.error().message();
    ASSERT_TRUE(created.second) << created.second.error().message();
    tunName_ = (*created.first)->Name().value();
    middle_ = device::NewMiddleDevice(std::move(*created.first));
    shared_ = bind::SharedBind::New(std::move(*created.second)).value();
    shared_->AddRef();  // the engine's, given back when it closes
    watching_ = std::make_unique<WatchingBind>(shared_);
    // The engine asks the interface for its MTU as it starts, from this thread.
    engine_ = insideNamespace(a_.name(), [&] {
      return wg::device::Device::Create(*middle_, *watching_, logger::WireGuardLogger("wireguard: "));
    });

    // Our side, configured with the daemon's texts.
    wg::crypto::Secret32 key;
    auto raw = Base64Decode(privA_).value();
    std::copy(raw.begin(), raw.end(), key.data());
    ASSERT_TRUE(engine_->IpcSet(peers::DeviceKeyText(key)));
    websocket::SiteConfig site;
    site.SiteID = 1;
    site.PublicKey = pubB_;
    site.Endpoint = "192.168.78.2:51821";
    site.ServerIP = "10.78.0.2/24";
    ASSERT_TRUE(peers::ConfigurePeer(*engine_, false, 0, {}, site, key));
    ASSERT_EQ(0, a_.Run("ip addr add 10.78.0.1/24 dev " + tunName_));
    ASSERT_EQ(0, a_.Run("ip link set " + tunName_ + " up"));
    ASSERT_TRUE(Eventually([&] { return engine_->ListenPort() != 0; }, 5000ms)) << "engine did not come up";
    EXPECT_EQ(engine_->ListenPort(), shared_->Port());

    // Their side.
    theirs_ = std::make_unique<Program>(
        b_, std::vector<std::string>{"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", p_ + "w"});
    ASSERT_TRUE(Eventually([&] {
      struct stat st{};
      return stat(("/var/run/wireguard/" + p_ + "w.sock").c_str(), &st) == 0;
    }, 5000ms)) << "wireguard-go did not start";
    ASSERT_EQ(0, testing::Sh("echo " + privB_ + " | " +
                             b_.Exec("wg set " + p_ + "w private-key /dev/stdin listen-port 51821 peer " + pubA_ +
                                     " allowed-ips 10.78.0.1/32")));
    ASSERT_EQ(0, b_.Run("ip addr add 10.78.0.2/24 dev " + p_ + "w"));
    ASSERT_EQ(0, b_.Run("ip link set " + p_ + "w up"));
  }

  void TearDown() override {
    theirs_.reset();
    if (engine_) engine_->Close();
    engine_.reset();
    if (shared_) (void)shared_->Release();
    middle_.reset();
  }

  const std::string p_ = testing::UniquePrefix('p');
  Netns a_{p_ + "a"}, b_{p_ + "b"};
  const std::string privA_ = trim(ShOut("wg genkey")), privB_ = trim(ShOut("wg genkey"));
  const std::string pubA_ = trim(ShOut("echo " + privA_ + " | wg pubkey"));
  const std::string pubB_ = trim(ShOut("echo " + privB_ + " | wg pubkey"));
  std::string tunName_;
  std::shared_ptr<device::MiddleDevice> middle_;
  std::shared_ptr<bind::SharedBind> shared_;
  std::unique_ptr<WatchingBind> watching_;
  std::unique_ptr<wg::device::Device> engine_;
  std::unique_ptr<Program> theirs_;
};

TEST_F(PacketPathTest, PingCrossesAndMagicRequestsAreAnsweredOutsideTheEngine) {
  ASSERT_EQ(0, a_.Run("ping -q -c 3 -i 0.2 -w 10 10.78.0.2 >/dev/null"));
  ASSERT_EQ(0, b_.Run("ping -q -c 3 -i 0.2 -w 10 10.78.0.1 >/dev/null"));
  int before = watching_->delivered.load();
  EXPECT_GT(before, 0);

  // A test request from the peer's namespace to the bind's port gets the echoed answer.
  std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(3)\n"
      "s.sendto(b'DUZAZE_RUVU_ZID'+b'nonce-42', ('192.168.78.1'," +
      std::to_string(shared_->Port()) +
      "))\n"
      "d,_=s.recvfrom(100); sys.stdout.write(d.decode())\n";
  EXPECT_EQ(b_.Output("python3 -c \"" + script + "\""), "REDAVE_DAVU_ZAZnonce-42");
  EXPECT_EQ(watching_->magicSeen.load(), 0);

  // The tunnel still works, and the engine saw only WireGuard traffic.
  ASSERT_EQ(0, a_.Run("ping -q -c 1 -w 5 10.78.0.2 >/dev/null"));
  EXPECT_EQ(watching_->magicSeen.load(), 0);
}

TEST_F(PacketPathTest, MagicPacketsInsideTheTunnelNeverReachTheHost) {
  ASSERT_EQ(0, a_.Run("ping -q -c 1 -w 10 10.78.0.2 >/dev/null"));
  auto listener = insideNamespace(a_.name(), [] { return UDPConn::Listen({IPAddr::V4(10, 78, 0, 1), 5555}); });
  ASSERT_TRUE(listener) << listener.error().message();
  std::mutex mu;
  std::vector<std::string> received;
  ReadInterrupt stop;
  std::thread reader([&] {
    std::vector<uint8_t> buf(1500);
    UDPConn::Message msg{buf, 0, {}};
    while ((*listener)->ReadBatch(std::span(&msg, 1), &stop)) {
      std::lock_guard lock(mu);
      received.emplace_back(buf.begin(), buf.begin() + msg.size);
    }
  });
  b_.Run("python3 -c \"import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
         "[s.sendto(m, ('10.78.0.1', 5555)) for m in (b'REDAVE_DAVU_ZAZ12345678', b'DUZAZE_RUVU_ZID12345678', "
         "b'REDAVE_DAVU_ZAZ1234567', b'last')]\"");
  Eventually([&] {
    std::lock_guard lock(mu);
    return !received.empty() && received.back() == "last";
  }, 5000ms);
  stop.Fire();
  reader.join();
  EXPECT_EQ(received, (std::vector<std::string>{"REDAVE_DAVU_ZAZ1234567", "last"}));
}

}  // namespace
}  // namespace norvan
