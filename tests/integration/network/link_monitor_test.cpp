// The link monitor against a real kernel, in a fresh anonymous network namespace entered by
// this thread (the monitor's threads start in it too): links, addresses and default routes
// of other interfaces are reported in one burst; the tunnel's own are not.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "network/link_monitor.h"

namespace norvan::network {
namespace {

using namespace std::chrono_literals;

class LinkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    originalNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(originalNs_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    inNamespace_ = true;
    // lmtun stands for the tunnel interface.
    ASSERT_TRUE(sh("ip link set lo up && ip tuntap add dev lmtun mode tun && ip link add lm0 type veth peer name lm1"));
    auto m = LinkMonitor::Start({.ignoreInterface = "lmtun", .debounce = 200ms}, [this](const std::string& causes) {
      std::lock_guard lock(mu_);
      reports_.push_back(causes);
      cv_.notify_all();
    });
    ASSERT_TRUE(m) << m.error().message();
    monitor_ = std::move(*m);
  }
  void TearDown() override {
    if (monitor_) monitor_->Close();
    if (inNamespace_) {
      EXPECT_EQ(setns(originalNs_, CLONE_NEWNET), 0);
    }
    if (originalNs_ >= 0) close(originalNs_);
  }
  static bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  // The next report within the time-out, or empty.
  std::string nextReport(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return reports_.size() > taken_; })) return "";
    return reports_[taken_++];
  }

  int originalNs_ = -1;
  bool inNamespace_ = false;
  std::unique_ptr<LinkMonitor> monitor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
  std::size_t taken_ = 0;
};

TEST_F(LinkMonitorTest, AnUplinkWithAnAddressAndADefaultRouteIsOneReportWithItsCauses) {
  ASSERT_TRUE(sh("ip link set lm1 up && ip link set lm0 up && ip addr add 10.9.0.1/24 dev lm0 && "
                 "ip route add default via 10.9.0.2 dev lm0"));
  std::string report = nextReport();
  EXPECT_NE(std::string::npos, report.find("link lm0 up")) << report;
  EXPECT_NE(std::string::npos, report.find("address 10.9.0.1/24 added to lm0")) << report;
  EXPECT_NE(std::string::npos, report.find("default route via 10.9.0.2 dev lm0 added")) << report;
  EXPECT_EQ("", nextReport(500ms)) << "one burst, one report";

  ASSERT_TRUE(sh("ip link set lm0 down"));
  report = nextReport();
  EXPECT_NE(std::string::npos, report.find("link lm0 down")) << report;
}

TEST_F(LinkMonitorTest, TheTunnelsOwnChangesAreNoNetworkChange) {
  ASSERT_TRUE(sh("ip link set lmtun up && ip addr add 100.90.128.10/24 dev lmtun && "
                 "ip route add 10.51.0.0/16 dev lmtun && ip route add default dev lmtun metric 5"));
  EXPECT_EQ("", nextReport(800ms));
}

}  // namespace
}  // namespace norvan::network
