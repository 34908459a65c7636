// The Linux TUN device in a private network namespace (root): packets both ways, batched
// reads, link events, adopting a descriptor, and Close waking a blocked reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "tun/tun.h"

namespace norvan::tun {
namespace {

using namespace std::chrono_literals;

// Returns the raw status from std::system, of which the tests use only whether it is zero.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class TunLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A namespace of our own: nothing to name, nothing left behind when the process ends.
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "needs root";
    // Loopback starts out down in a new network namespace.
    sh("ip link set lo up");
  }

  static std::optional<Event> nextEvent(Device& dev, Duration timeout) { return dev.Events().RecvFor(timeout); }
  // Reads and discards events until the wanted one comes, so an event skipped here is lost to
  // later calls and the waits must follow the order in which things happen. The 3 seconds apply to
  // each event, not to the whole wait.
  static bool waitFor(Device& dev, Event want) {
    for (auto e = nextEvent(dev, 3s); e; e = nextEvent(dev, 3s)) {
      if (*e == want) return true;
    }
    return false;
  }
};

// Internet checksum over big-endian 16-bit words. An odd last byte is left out, which does not
// matter for the 20-byte header it is used on; the checksum field must still be zero when it is
// called.
uint16_t checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST_F(TunLinuxTest, PacketsBothWaysEventsAndClose) {
  // The kernel replaces %d with a free number, so the real name has to be read back before it can
  // be used in commands.
  auto created = CreateTUN("nvtun%d", 1400);
  ASSERT_TRUE(created) << created.error().message();
  Device& dev = **created;
  auto name = dev.Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("nvtun", 0), 0u);
  EXPECT_EQ(dev.MTU().value_or(0), 1400);

  ASSERT_EQ(0, sh("ip addr add 10.55.0.1/24 dev " + *name + " && ip link set " + *name + " up"));
  EXPECT_TRUE(waitFor(dev, Event::Up));

  // The host sends three datagrams into the tunnel; one batched read gets them in order.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("10.55.0.1");
  // The port is left at zero for the kernel to choose; getsockname then fetches it, because the
  // reply packet built later must be addressed to it.
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local));
  socklen_t len = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9999);
  remote.sin_addr.s_addr = inet_addr("10.55.0.2");
  for (const char* msg : {"one", "two", "three"}) {
    ASSERT_EQ(static_cast<ssize_t>(strlen(msg)), sendto(s, msg, strlen(msg), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote));
  }
  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<int> sizes(8);
  std::vector<std::string> seen;
  // A read may return fewer packets than were sent, or unrelated ones, so reading goes on until
  // three datagrams have been seen.
  while (seen.size() < 3) {
    auto n = dev.Read(bufs, sizes, 16);
    ASSERT_TRUE(n);
    for (int i = 0; i < *n; ++i) {
      const uint8_t* p = storage[static_cast<std::size_t>(i)].data() + 16;
      if ((p[0] >> 4) != 4 || p[9] != 17) continue;  // router solicitations and such
      // The size excludes the 16 bytes of headroom but includes 20 of IPv4 and 8 of UDP header:
      // "one" arrives as 31 bytes, leaving 3.
      seen.emplace_back(reinterpret_cast<const char*>(p + 28), static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)] - 28));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));

  // A packet written into the tunnel reaches the host's socket.
  std::vector<uint8_t> pkt(16 + 28 + 5);
  uint8_t* ip = pkt.data() + 16;
  ip[0] = 0x45;
  // Total length: 20 + 8 + 5 = 33.
  ip[3] = 33;
  ip[8] = 64;
  ip[9] = 17;
  inet_pton(AF_INET, "10.55.0.2", ip + 12);
  inet_pton(AF_INET, "10.55.0.1", ip + 16);
  // Taken after the addresses are in place and while bytes 10 and 11 are still zero.
  uint16_t c = checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  ip[20] = 0x1e;  // source port 7777
  ip[21] = 0x61;
  // sin_port is already in network byte order, so its bytes are copied unchanged.
  std::memcpy(ip + 22, &local.sin_port, 2);
  // UDP length is 8 + 5. The UDP checksum stays zero, which over IPv4 means that none was
  // computed.
  ip[25] = 13;
  std::memcpy(ip + 28, "reply", 5);
  std::span<uint8_t> one[] = {pkt};
  ASSERT_EQ(dev.Write(one, 16).value_or(0), 1);
  char got[16] = {};
  // With a receive timeout, a lost packet fails the test instead of hanging it.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(s, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "reply");
  close(s);

  ASSERT_EQ(0, sh("ip link set " + *name + " mtu 1300"));
  EXPECT_TRUE(waitFor(dev, Event::MTUUpdate));
  EXPECT_EQ(dev.MTU().value_or(0), 1300);
  ASSERT_EQ(0, sh("ip link set " + *name + " down"));
  EXPECT_TRUE(waitFor(dev, Event::Down));

  // Close wakes a reader blocked on an idle device.
  auto reader = std::async(std::launch::async, [&] { return dev.Read(bufs, sizes, 16); });
  // Still waiting after 200 ms shows that the reader is blocked in Read, so it is Close that ends
  // the call.
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(dev.Close());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::EndOfFile));
  EXPECT_NE(0, sh("ip link show " + *name + " >/dev/null 2>&1")) << "the interface goes with the device";
}

TEST_F(TunLinuxTest, AdoptsAnInheritedDescriptor) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  // IFF_NO_PI keeps the kernel from putting a 4-byte information header before each packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strcpy(ifr.ifr_name, "nvinherit");
  ASSERT_EQ(0, ioctl(fd, TUNSETIFF, &ifr));
  auto dev = CreateTUNFromFD(fd);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ((*dev)->Name().value_or(""), "nvinherit");
  // The descriptor is not closed separately here: after adoption, closing goes through the device.
  EXPECT_TRUE((*dev)->Close());
  EXPECT_FALSE(CreateTUNFromFD(-1));
}

}  // namespace
}  // namespace norvan::tun
