// Our engine (norvan-wg) against wireguard-go in two network namespaces: handshakes, ping
// both ways, restarts, roaming, and the standard `wg` tool on our configuration socket.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "integration/wireguard/netns.h"

namespace norvan::testing {
namespace {

using namespace std::chrono_literals;

bool socketExists(const std::string& ifname) {
  struct stat st{};
  return stat(("/var/run/wireguard/" + ifname + ".sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class InteropTest : public ::testing::Test {
 protected:
  const std::string p = UniquePrefix('w');
  Netns a{p + "a"}, b{p + "b"};
  const std::string ifA = p + "wa", ifB = p + "wb", vethB = p + "vb";
  const std::string keyA = trim(ShOut("wg genkey")), keyB = trim(ShOut("wg genkey"));
  const std::string pubA = trim(ShOut("echo " + keyA + " | wg pubkey"));
  const std::string pubB = trim(ShOut("echo " + keyB + " | wg pubkey"));
  std::unique_ptr<Program> ours, theirs;

  void SetUp() override {
    Link(a, p + "va", "192.168.77.1/24", b, vethB, "192.168.77.2/24");
    ours = std::make_unique<Program>(a, std::vector<std::string>{NORVAN_WG_BINARY, ifA}, "/tmp/" + ifA + ".log");
    ASSERT_TRUE(Eventually([&] { return socketExists(ifA); }, 5000ms)) << "norvan-wg did not start";
    ASSERT_EQ(0, Sh("echo " + keyA + " | " + a.Exec("wg set " + ifA + " private-key /dev/stdin listen-port 51820 peer " +
                                                  pubB + " endpoint 192.168.77.2:51821 allowed-ips 10.77.0.2/32,fd77::2/128")));
    ASSERT_EQ(0, a.Run("ip addr add 10.77.0.1/24 dev " + ifA));
    ASSERT_EQ(0, a.Run("ip addr add fd77::1/64 dev " + ifA + " nodad"));
    ASSERT_EQ(0, a.Run("ip link set " + ifA + " up"));
    startTheirs("");
  }

  void TearDown() override {
    theirs.reset();
    ours.reset();
    if (!HasFailure()) Sh("rm -f /tmp/" + ifA + ".log");  // kept to debug a failure
  }

  void startTheirs(const std::string& extra) {
    theirs = std::make_unique<Program>(b, std::vector<std::string>{"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", ifB});
    ASSERT_TRUE(Eventually([&] { return socketExists(ifB); }, 5000ms)) << "wireguard-go did not start";
    ASSERT_EQ(0, Sh("echo " + keyB + " | " + b.Exec("wg set " + ifB + " private-key /dev/stdin listen-port 51821 peer " +
                                                  pubA + " allowed-ips 10.77.0.1/32,fd77::1/128 " + extra)));
    ASSERT_EQ(0, b.Run("ip addr add 10.77.0.2/24 dev " + ifB));
    ASSERT_EQ(0, b.Run("ip addr add fd77::2/64 dev " + ifB + " nodad"));
    ASSERT_EQ(0, b.Run("ip link set " + ifB + " up"));
  }

  bool ping(const Netns& from, const std::string& to) {
    return from.Run("ping -q -c 2 -i 0.2 -w 5 " + to + " >/dev/null") == 0;
  }
  // "<peer>\t<value>" lines of `wg show`; the value of the only peer.
  std::string show(const Netns& ns, const std::string& ifname, const std::string& what) {
    std::string out = trim(ns.Output("wg show " + ifname + " " + what));
    auto tab = out.find('\t');
    return tab == std::string::npos ? out : out.substr(tab + 1);
  }
};

TEST_F(InteropTest, HandshakeAndPingBothWaysWithGrowingCounters) {
  ASSERT_TRUE(ping(a, "10.77.0.2"));
  ASSERT_TRUE(ping(b, "10.77.0.1"));
  EXPECT_NE(show(a, ifA, "latest-handshakes"), "0");
  EXPECT_EQ(show(b, ifB, "endpoints"), "192.168.77.1:51820") << "wireguard-go learned us";

  auto transfer = [&] {
    std::string t = show(a, ifA, "transfer");  // "rx\ttx"
    return std::pair(std::stoull(t.substr(0, t.find('\t'))), std::stoull(t.substr(t.find('\t') + 1)));
  };
  auto [rx0, tx0] = transfer();
  ASSERT_EQ(0, a.Run("ping -q -c 10 -i 0.05 -s 1000 -w 5 10.77.0.2 >/dev/null"));
  auto [rx1, tx1] = transfer();
  EXPECT_GE(rx1 - rx0, 10u * 1000);
  EXPECT_GE(tx1 - tx0, 10u * 1000);
}

// Bulk TCP both ways arrives byte for byte: our tunnel device splits the host's TCP
// super-packets on the way out and coalesces segments on the way in, so a fault there
// would corrupt data that the receiving stack no longer checksums.
TEST_F(InteropTest, BulkTransfersArriveIntact) {
  ASSERT_TRUE(ping(a, "10.77.0.2"));
  const std::string sink = "import socket, hashlib, sys\n"
                           "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                           "s.bind((sys.argv[1], 5001)); s.listen(1); c, _ = s.accept(); h = hashlib.sha256()\n"
                           "while True:\n"
                           "    d = c.recv(1 << 16)\n"
                           "    if not d: break\n"
                           "    h.update(d)\n"
                           "print(h.hexdigest(), flush=True)\n";
  const std::string source = "import socket, hashlib, random, sys, time\n"
                             "r = random.Random(7); data = r.randbytes(8 << 20); print(hashlib.sha256(data).hexdigest())\n"
                             "for _ in range(50):\n"
                             "    try:\n"
                             "        c = socket.create_connection((sys.argv[1], 5001)); break\n"
                             "    except OSError: time.sleep(0.1)\n"
                             "c.sendall(data); c.close()\n";
  std::ofstream("/tmp/" + p + "-sink.py") << sink;
  std::ofstream("/tmp/" + p + "-source.py") << source;
  struct Direction {
    const Netns* from;
    const Netns* to;
    std::string address;
  };
  for (const Direction& d :
       {Direction{&a, &b, "10.77.0.2"}, Direction{&b, &a, "10.77.0.1"}, Direction{&a, &b, "fd77::2"}}) {
    SCOPED_TRACE(d.address);
    const std::string got = "/tmp/" + p + "-got";
    Sh("rm -f " + got);
    Program receiver(*d.to, {"python3", "/tmp/" + p + "-sink.py", d.address}, got);
    std::string sent = trim(d.from->Output("timeout 60 python3 /tmp/" + p + "-source.py " + d.address));
    ASSERT_TRUE(Eventually([&] { return trim(ShOut("cat " + got)).size() == 64; }, 30000ms));
    EXPECT_EQ(trim(ShOut("cat " + got)), sent);
  }
  Sh("rm -f /tmp/" + p + "-sink.py /tmp/" + p + "-source.py /tmp/" + p + "-got");
}

TEST_F(InteropTest, NewHandshakeAfterWireguardGoRestarts) {
  ASSERT_TRUE(ping(a, "10.77.0.2"));
  const std::string before = show(a, ifA, "latest-handshakes");
  std::this_thread::sleep_for(1100ms);  // handshake times have a resolution of a second
  theirs.reset();
  // It comes back knowing where we are, and says hello at once (persistent keepalive).
  startTheirs("endpoint 192.168.77.1:51820 persistent-keepalive 25");
  ASSERT_TRUE(Eventually([&] { return show(a, ifA, "latest-handshakes") != before; }));
  EXPECT_TRUE(ping(a, "10.77.0.2"));
  EXPECT_TRUE(ping(b, "10.77.0.1"));
}

TEST_F(InteropTest, EndpointsFollowRoamingPeers) {
  ASSERT_TRUE(ping(a, "10.77.0.2"));

  // wireguard-go's NAT rebinds: its datagrams now come from 192.168.77.22:4000 (a stateless
  // rewrite both ways on its side). We must learn that and answer there.
  ASSERT_EQ(0, b.Run("ip addr add 192.168.77.22/24 dev " + vethB));
  ASSERT_EQ(0, Sh("printf '%s' '"
                  "table ip roam {\n"
                  " chain out { type filter hook postrouting priority 300; ip saddr 192.168.77.2 udp sport 51821 "
                  "ip saddr set 192.168.77.22 udp sport set 4000; }\n"
                  " chain in { type filter hook prerouting priority -300; ip daddr 192.168.77.22 udp dport 4000 "
                  "ip daddr set 192.168.77.2 udp dport set 51821; }\n"
                  "}\n' | " + b.Exec("nft -f -")))
      << "needs nftables (scripts/install-deps)";
  ASSERT_TRUE(ping(b, "10.77.0.1"));
  EXPECT_EQ(show(a, ifA, "endpoints"), "192.168.77.22:4000");
  ASSERT_TRUE(ping(a, "10.77.0.2"));

  // We move: the local address our replies left from disappears, and wireguard-go follows
  // us to the new one.
  a.Run("sysctl -q -w net.ipv4.conf." + p + "va.promote_secondaries=1");
  ASSERT_EQ(0, a.Run("ip addr add 192.168.77.11/24 dev " + p + "va"));
  ASSERT_EQ(0, a.Run("ip addr del 192.168.77.1/24 dev " + p + "va"));
  ASSERT_TRUE(ping(a, "10.77.0.2"));
  EXPECT_EQ(show(b, ifB, "endpoints"), "192.168.77.11:51820");
}

TEST_F(InteropTest, WgToolShowsAndSetsOurEngine) {
  struct stat st{};
  ASSERT_EQ(0, stat(("/var/run/wireguard/" + ifA + ".sock").c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string other = trim(ShOut("wg genkey | wg pubkey"));
  ASSERT_EQ(0, a.Run("wg set " + ifA + " peer " + other + " allowed-ips 10.99.0.0/16,fd99::/64 persistent-keepalive 25"));
  std::string dump = a.Output("wg show " + ifA + " dump");
  EXPECT_NE(dump.find(other + "\t(none)\t(none)\t10.99.0.0/16,fd99::/64\t0\t0\t0\t25"), std::string::npos) << dump;

  std::string conf = a.Output("wg showconf " + ifA);
  EXPECT_NE(conf.find("PrivateKey = " + keyA), std::string::npos);
  EXPECT_NE(conf.find("ListenPort = 51820"), std::string::npos);

  ASSERT_EQ(0, a.Run("wg set " + ifA + " peer " + other + " remove"));
  EXPECT_EQ(a.Output("wg show " + ifA + " dump").find(other), std::string::npos);
  // A bad request straight at the socket gets the protocol's errno, and the connection
  // still answers the next request.
  std::string reply = ShOut("python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); "
                            "s.connect('/var/run/wireguard/" + ifA + ".sock'); "
                            "s.sendall(b'set=1\\nlisten_port=99999\\n\\nget=1\\n\\n'); import time; time.sleep(0.3); "
                            "print(s.recv(65536).decode())\"");
  EXPECT_EQ(reply.rfind("errno=-22\n\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("errno=0"), std::string::npos) << reply;

  ASSERT_EQ(0, a.Run("wg set " + ifA + " listen-port 51830"));
  EXPECT_EQ(trim(a.Output("wg show " + ifA + " listen-port")), "51830");
  // wireguard-go still has the old port; it follows our new source port after we speak.
  ASSERT_TRUE(ping(a, "10.77.0.2"));
  EXPECT_EQ(show(b, ifB, "endpoints"), "192.168.77.1:51830");
}

}  // namespace
}  // namespace norvan::testing
