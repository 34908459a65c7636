// A session's teardown: the gate shuts and a handler still inside finishes before any part
// goes, the parts go in their fixed order, and a second Close finds nothing to do.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/session.h"

namespace norvan::client {
namespace {

struct Journal {
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

class RecordingMonitor final : public SystemDNSMonitor {
 public:
  explicit RecordingMonitor(Journal& journal) : journal_(journal) {}
  void Start(const ContextPtr&) override {}
  void Stop() override { journal_.Add("dns monitor stopped"); }
  void SetExcludeIP(const IPAddr&) override {}

 private:
  Journal& journal_;
};

class RecordingOverride final : public DNSOverride {
 public:
  explicit RecordingOverride(Journal& journal) : journal_(journal) {}
  Status SetupDNSOverride(const std::string&, const IPAddr&, const std::vector<std::string>&) override { return {}; }
  Status RestoreDNSOverride() override {
    journal_.Add("dns restored");
    return {};
  }
  void CleanupStaleState() override {}

 private:
  Journal& journal_;
};

TEST(SessionTeardown, WaitsForTheHandlerInsideThenReleasesInOrderAndOnlyOnce) {
  Journal journal;
  Session session;
  auto gate = std::make_shared<SessionGate>();
  session.With([&](SessionParts& parts) {
    parts.gate = gate;
    parts.dnsMonitor = std::make_shared<RecordingMonitor>(journal);
    parts.dnsOverride = std::make_shared<RecordingOverride>(journal);
  });

  // A handler that is still filling in a part when the teardown begins.
  std::atomic<bool> inside{false};
  std::thread handler([&] {
    SessionGate::Pass pass(*gate);
    ASSERT_TRUE(pass);
    inside = true;
    // Until the teardown has shut the gate and waits for this handler.
    while (SessionGate::Pass(*gate)) std::this_thread::yield();
    session.With([&](SessionParts& parts) { parts.primaryTunnelIP = IPAddr::V4(100, 90, 128, 10); });
    journal.Add("handler left");
  });
  while (!inside) std::this_thread::yield();

  EXPECT_EQ(session.Close().closedTunFd, 0u);
  handler.join();
  EXPECT_EQ(journal.steps, (std::vector<std::string>{"handler left", "dns restored", "dns monitor stopped"}));
  // What the handler filled in went with the session, and the gate stays shut.
  EXPECT_FALSE(session.Get(&SessionParts::primaryTunnelIP));
  EXPECT_FALSE(SessionGate::Pass(*gate));

  session.Close();
  EXPECT_EQ(journal.steps.size(), 3u);
}

}  // namespace
}  // namespace norvan::client
