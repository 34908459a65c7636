// The link monitor's debouncing, and its start and stop on the platform's backend (netlink
// groups on Linux, the IP Helper notifications on Windows). Changes of a real network are
// in tests/integration/network.
#include <gtest/gtest.h>

#include "network/link_monitor.h"

namespace norvan::network {
namespace {

using namespace std::chrono_literals;

TEST(LinkChangeDebouncer, ABurstIsReportedOnceWhenTheNetworkIsQuiet) {
  LinkChangeDebouncer d(1s);
  const MonoTime t0 = MonoTime{} + 1000h;
  EXPECT_FALSE(d.Deadline());
  d.Add("link eth0 down", t0);
  d.Add("address 10.0.0.2/24 removed from eth0", t0 + 300ms);
  d.Add("link eth0 down", t0 + 600ms);
  EXPECT_EQ(t0 + 1600ms, d.Deadline());
  EXPECT_FALSE(d.TakeDue(t0 + 1500ms));
  EXPECT_EQ("link eth0 down; address 10.0.0.2/24 removed from eth0", d.TakeDue(t0 + 1600ms));
  EXPECT_FALSE(d.Deadline());
  EXPECT_FALSE(d.TakeDue(t0 + 5s));
}

TEST(LinkChangeDebouncer, AChangeThatNeverQuietensIsReportedAfterTenDebounces) {
  LinkChangeDebouncer d(1s);
  const MonoTime t0 = MonoTime{} + 1000h;
  for (int i = 0; i < 30; ++i) d.Add("address changed", t0 + i * 500ms);
  EXPECT_EQ(t0 + 10s, d.Deadline());
  EXPECT_TRUE(d.TakeDue(t0 + 10s));
}

TEST(LinkMonitor, StartsAndStopsWithoutAChange) {
  int calls = 0;
  auto m = LinkMonitor::Start({.ignoreInterface = "nvtun-none", .debounce = 50ms}, [&](const std::string&) { ++calls; });
  ASSERT_TRUE(m) << m.error().message();
  (*m)->Report("link test0 down");
  (*m)->Close();
  (*m)->Close();
  EXPECT_LE(calls, 1);
}

}  // namespace
}  // namespace norvan::network
