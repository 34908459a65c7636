// The interface and route functions against a real kernel: each test runs in a fresh,
// anonymous network namespace (entered by this thread only, and gone when the test ends)
// with a TUN interface, and checks the result with iproute2 as an independent reader.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "logger/logger.h"
#include "network/host_journal.h"
#include "network/interface.h"
#include "network/route.h"
#include "network/settings.h"
#include "platform/local_socket.h"

namespace norvan::network {
namespace {

constexpr const char* kTun = "nvtun0";

// Runs a shell command in this thread's namespace and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    originalNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(originalNs_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    inNamespace_ = true;

    tunFd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tunFd_, 0) << std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tunFd_, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    close(s);

    logger::SetOutput(log_);
    ClearNetworkSettings();
    SetPreferLocalRoutes(false);
  }

  void TearDown() override {
    logger::SetOutput(logger::StdoutWriter());
    SetPreferLocalRoutes(false);
    ClearNetworkSettings();
    if (tunFd_ >= 0) close(tunFd_);
    if (inNamespace_) {
      EXPECT_EQ(setns(originalNs_, CLONE_NEWNET), 0);
    }
    if (originalNs_ >= 0) close(originalNs_);
  }

  std::string addresses() { return run(std::string("ip -o addr show dev ") + kTun); }
  std::string routes() { return run("ip route show table main"); }

  int originalNs_ = -1;
  int tunFd_ = -1;
  bool inNamespace_ = false;
  std::shared_ptr<logger::StringWriter> log_ = std::make_shared<logger::StringWriter>();
};

TEST_F(NetworkTest, PrimaryAndSecondaryAddressesAreRecordedAndPresent) {
  ASSERT_TRUE(ConfigureInterface(kTun, "100.64.0.2/16", 1380));
  auto s = GetSettings();
  EXPECT_EQ(s.IPv4Addresses, std::vector<std::string>{"100.64.0.2"});
  EXPECT_EQ(s.IPv4SubnetMasks, std::vector<std::string>{"255.255.0.0"});
  EXPECT_EQ(s.MTU, 1380);
  EXPECT_NE(addresses().find("inet 100.64.0.2/16"), std::string::npos) << addresses();

  ASSERT_TRUE(AddSecondaryAddress(kTun, "100.64.7.9/32"));
  EXPECT_EQ(GetSettings().IPv4Addresses, (std::vector<std::string>{"100.64.0.2", "100.64.7.9"}));
  EXPECT_NE(addresses().find("inet 100.64.7.9/32"), std::string::npos);

  // Adding an address the interface already has fails on the system side.
  auto dup = AddSecondaryAddress(kTun, "100.64.7.9/32");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("failed to add IP address: ")) << dup.error().message();

  ASSERT_TRUE(RemoveSecondaryAddress(kTun, "100.64.7.9/32"));
  EXPECT_EQ(GetSettings().IPv4Addresses, std::vector<std::string>{"100.64.0.2"});
  EXPECT_EQ(addresses().find("100.64.7.9"), std::string::npos);
  EXPECT_NE(log_->Text().find("Adding IP address 100.64.0.2/16 to interface nvtun0"), std::string::npos);
  EXPECT_NE(log_->Text().find("Removing IP address 100.64.7.9/32 from interface nvtun0"), std::string::npos);

  nlohmann::json j = GetSettings();
  EXPECT_FALSE(j.contains("tunnel_remote_address"));
  EXPECT_FALSE(j.contains("ipv4_excluded_routes"));
  EXPECT_EQ(j["mtu"], 1380);
}

TEST_F(NetworkTest, SecondaryBeforePrimaryChangesNothing) {
  auto st = AddSecondaryAddress(kTun, "100.64.7.9/32");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot add secondary IPv4 address 100.64.7.9: no primary address configured yet");
  EXPECT_TRUE(GetSettings().IPv4Addresses.empty());
  EXPECT_EQ(addresses().find("100.64.7.9"), std::string::npos);
}

TEST_F(NetworkTest, RoutesCarryTheMetricOfTheSwitchAndAreRemovedOnlyUnderIt) {
  SetPreferLocalRoutes(true);
  AddRoutesWithSource({"10.51.0.0/16", " 10.52.1.7/24 ", "", "10.51.0.0/16", "bogus"}, kTun, "100.64.0.2");
  auto recorded = GetSettings().IPv4IncludedRoutes;
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].DestinationAddress, "10.52.1.0");
  EXPECT_NE(routes().find("10.51.0.0/16 dev nvtun0 proto static scope link metric 9999"), std::string::npos)
      << routes();
  EXPECT_NE(routes().find("10.52.1.0/24 dev nvtun0 proto static scope link metric 9999"), std::string::npos);
  std::string log = log_->Text();
  EXPECT_NE(log.find("Adding route to 10.51.0.0/16 via interface nvtun0"), std::string::npos);
  // The subnet listed twice: the second add finds its own route there, which counts as added.
  EXPECT_EQ(log.find("Failed to add Windows route"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to add network config for subnet bogus: failed to parse subnet bogus"), std::string::npos);

  auto table = ReadRouteTable(IPAddr::Family::V4);
  ASSERT_TRUE(table) << table.error().message();
  bool found = false;
  for (const auto& r : *table) {
    if (r.Destination.ToString() == "10.51.0.0/16") {
      found = true;
      EXPECT_EQ(r.Metric, 9999u);
      EXPECT_GT(r.InterfaceIndex, 0);
      EXPECT_FALSE(r.Gateway.IsValid());
    }
  }
  EXPECT_TRUE(found);

  // Without an interface name only the record goes: a route found by destination alone may
  // not be the daemon's.
  RemoveRoutes({"10.52.1.0/24"}, "");
  EXPECT_NE(routes().find("10.52.1.0/24"), std::string::npos);
  EXPECT_EQ(GetSettings().IPv4IncludedRoutes.size(), 1u);

  // With the switch changed the route is not ours to remove: the record goes, the route stays.
  SetPreferLocalRoutes(false);
  log_->Clear();
  RemoveRoutes({"10.51.0.0/16"}, kTun);
  EXPECT_NE(log_->Text().find("Failed to remove Windows route for subnet 10.51.0.0/16: route to 10.51.0.0/16 not found"),
            std::string::npos)
      << log_->Text();
  EXPECT_NE(routes().find("10.51.0.0/16"), std::string::npos);
  EXPECT_TRUE(GetSettings().IPv4IncludedRoutes.empty());

  SetPreferLocalRoutes(true);
  ASSERT_TRUE(RemoveSystemRoute("10.51.0.0/16", kTun));
  EXPECT_EQ(routes().find("10.51.0.0/16"), std::string::npos);
  // Without an interface the first route to the destination goes, whatever its metric.
  SetPreferLocalRoutes(false);
  ASSERT_TRUE(RemoveSystemRoute("10.52.1.0/24", ""));
  EXPECT_EQ(routes().find("10.52.1.0/24"), std::string::npos);
}

// The kernel adds the tunnel subnet's route with the address; the same route asked for again
// (or one of ours asked for twice) is already there and counts as added. A different route
// to the same destination (another interface) is still a failure.
TEST_F(NetworkTest, AnIdenticalRouteThatExistsCountsAsAdded) {
  ASSERT_TRUE(ConfigureInterface(kTun, "100.64.0.2/16", 1380));
  ASSERT_NE(routes().find("100.64.0.0/16 dev nvtun0 proto kernel"), std::string::npos) << routes();
  auto st = AddSystemRoute("100.64.0.0/16", "", kTun);
  EXPECT_TRUE(st) << st.error().message();
  ASSERT_TRUE(AddSystemRoute("10.70.0.0/16", "", kTun));
  st = AddSystemRoute("10.70.0.0/16", "", kTun);
  EXPECT_TRUE(st) << st.error().message();

  ASSERT_EQ(std::system("ip tuntap add nvtun1 mode tun && ip link set nvtun1 up"), 0);
  ASSERT_TRUE(AddSystemRoute("10.71.0.0/16", "", "nvtun1"));
  st = AddSystemRoute("10.71.0.0/16", "", kTun);
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_TRUE(st.error().message().starts_with("failed to add route: ")) << st.error().message();
  }
  EXPECT_EQ(std::system("ip tuntap del nvtun1 mode tun"), 0);

  log_->Clear();
  AddRoutesWithSource({"100.64.0.0/16"}, kTun, "100.64.0.2");
  EXPECT_EQ(log_->Text().find("Failed"), std::string::npos) << log_->Text();
}

TEST_F(NetworkTest, MetricZeroAndGatewayRoutes) {
  ASSERT_TRUE(ConfigureInterface(kTun, "100.64.0.2/16", 1380));
  ASSERT_TRUE(AddSystemRoute("10.60.0.0/16", "", kTun));
  EXPECT_NE(routes().find("10.60.0.0/16 dev nvtun0 proto static scope link \n"), std::string::npos) << routes();
  ASSERT_TRUE(AddSystemRoute("10.61.0.0/16", "100.64.0.1", kTun));
  EXPECT_NE(routes().find("10.61.0.0/16 via 100.64.0.1 dev nvtun0 proto static"), std::string::npos) << routes();
  EXPECT_TRUE(RemoveSystemRoute("10.61.0.0/16", kTun));
  EXPECT_EQ(RemoveSystemRoute("10.62.0.0/16", kTun).error().message(), "route to 10.62.0.0/16 not found");
}

// What a dead run left: a tunnel interface that outlived it (a persistent device here), the
// routes on it and its configuration socket, which nobody serves. Only what is ours goes.
TEST_F(NetworkTest, RepairRemovesALeftTunnelInterfaceWithItsRoutesAndAStaleSocket) {
  run("ip tuntap add dev nvleft0 mode tun && ip link set nvleft0 up && ip route add 10.77.0.0/16 dev nvleft0");
  ASSERT_NE(routes().find("10.77.0.0/16 dev nvleft0"), std::string::npos) << routes();
  run("ip link add nvveth0 type veth peer name nvveth1");
  ASSERT_NE(run("ip -o link show nvveth0").find("nvveth0"), std::string::npos);

  char dirTemplate[] = "/tmp/norvan-repair-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  std::string stale = std::string(dirTemplate) + "/nvleft0.sock";
  {
    // Bound and closed without removing its file, as a crash leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  std::string live = std::string(dirTemplate) + "/live.sock";
  auto served = platform::LocalSocketListener::Listen(live);
  ASSERT_TRUE(served);

  auto removed = RepairHost({"nvleft0", {"10.77.0.0/16"}, stale});
  EXPECT_EQ(removed, (std::vector<std::string>{"interface nvleft0 with its routes (10.77.0.0/16)",
                                               "configuration socket " + stale}));
  EXPECT_EQ(run("ip -o link show nvleft0 2>/dev/null"), "");
  EXPECT_EQ(routes().find("10.77.0.0/16"), std::string::npos) << routes();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_NE(log_->Text().find("Removed interface nvleft0 with its routes (10.77.0.0/16) left by the previous run"),
            std::string::npos)
      << log_->Text();

  // Another kind of interface of that name, a socket somebody serves, an interface that is
  // gone already: all left alone.
  EXPECT_TRUE(RepairHost({"nvveth0", {}, live}).empty());
  EXPECT_TRUE(RepairHost({"nvgone0", {}, ""}).empty());
  EXPECT_NE(run("ip -o link show nvveth0").find("nvveth0"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_NE(log_->Text().find("Could not remove interface nvveth0 left by the previous run: interface nvveth0 is not a "
                              "tunnel device"),
            std::string::npos)
      << log_->Text();
  std::filesystem::remove_all(dirTemplate);
}

}  // namespace
}  // namespace norvan::network
