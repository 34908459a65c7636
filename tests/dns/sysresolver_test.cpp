/*
 * Checks how DNS server lists are parsed from text and how the monitor turns candidate lists into
 * reports. Parsed addresses pass through DNSServerList, which yields each usable server once, with
 * its port. The monitor takes candidates from its source or from ReportExternal, removes the
 * excluded address, skips a list it has already examined, probes the rest and calls back only when
 * the healthy list is new. The probes go to local responders under a short timeout. Both Start and
 * ReportExternal finish their first pass before returning, so most tests check the results without
 * waiting.
 */
#include "dns/sysresolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "logger/logger.h"
#include "logger/writer.h"
#include "util/dns_responder.h"

namespace norvan::dns {
namespace {

using namespace std::chrono_literals;
using Servers = std::vector<std::string>;
using testing::DNSResponder;

// Sends the parsed addresses through DNSServerList, so the resolv.conf cases cover the parser and
// the list's filtering together.
std::vector<std::string> texts(const std::vector<IPAddr>& ips) {
  DNSServerList list;
  for (const auto& ip : ips) list.Add(ip);
  return list.Take();
}

TEST(SystemDNSParsing, RegistryListsGiveUsableServersOnce) {
  struct Case {
    std::vector<std::string> values;  // one registry value per adapter, in order
    Servers want;
  };
  const Case cases[] = {
      {{"10.0.0.2,10.0.0.3", "10.0.0.3 fe80::1 ::1"}, {"10.0.0.2:53", "10.0.0.3:53"}},
      {{"2001:db8::53"}, {"[2001:db8::53]:53"}},
      {{",, 1.1.1.1 ,\t,8.8.8.8,,"}, {"1.1.1.1:53", "8.8.8.8:53"}},
      {{"1.1.1.1;8.8.8.8 junk 300.1.1.1 127.0.0.1 169.254.1.1 0.0.0.0"}, {}},
      {{"fe80::1%12 2001:db8::1%eth0 ::ffff:192.0.2.1"}, {"[2001:db8::1]:53", "192.0.2.1:53"}},
      {{"", "   ", ","}, {}},
  };
  for (const auto& c : cases) {
    DNSServerList list;
    for (const auto& v : c.values) {
      for (const auto& ip : SplitAddressList(v)) list.Add(ip);
    }
    EXPECT_EQ(c.want, list.Servers()) << ::testing::PrintToString(c.values);
  }
}

TEST(SystemDNSParsing, ResolvConfNameserverLines) {
  struct Case {
    std::string text;
    Servers want;
  };
  const Case cases[] = {
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\n", {"10.0.0.1:53", "10.0.0.2:53"}},
      {"# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nsearch corp\noptions edns0\n", {}},
      {"  nameserver\t10.0.0.1   # office\nnameserver 10.0.0.2;x\n", {"10.0.0.1:53", "10.0.0.2:53"}},
      {"nameserver\nnameserver    \nnameservers 1.1.1.1\nNAMESERVER 1.1.1.1\nnameserver not-an-ip\n", {}},
      {"nameserver fe80::1%eth0\nnameserver 2001:db8::53%eth0\nnameserver 127.0.0.53\n", {"[2001:db8::53]:53"}},
      {"nameserver 10.0.0.1\r\nnameserver 10.0.0.1\n\0garbage\xff\xfe\n", {"10.0.0.1:53"}},
      {"nameserver 10.0.0.9", {"10.0.0.9:53"}},  // no final line feed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, texts(ResolvConfNameservers(c.text))) << c.text;
  }
}

TEST(SystemDNSParsing, HundredsOfNameserversAreListedOnceEach) {
  std::string text;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) text += "nameserver 10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
  }
  auto servers = texts(ResolvConfNameservers(text));
  ASSERT_EQ(300u, servers.size());
  EXPECT_EQ("10.1.0.0:53", servers.front());
  EXPECT_EQ("10.1.1.49:53", servers.back());
}

TEST(SystemDNSParsing, SameServersIgnoresOrderButNotCount) {
  EXPECT_TRUE(SameServers({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(SameServers({"a", "a"}, {"a"}));
  // Both lists have three entries and the same distinct names, so comparing lengths and membership
  // would wrongly call them equal; the number of times each name occurs has to match.
  EXPECT_FALSE(SameServers({"a", "a", "b"}, {"a", "b", "b"}));
  EXPECT_TRUE(SameServers({}, {}));
}

// A source whose list the test sets; counts its reads.
class ListSource final : public DNSServerSource {
 public:
  // The monitor owns the source, so the test keeps its own share of the list to change it later.
  // The mutex travels with the list because Read can run on the monitor's task while the test
  // writes.
  explicit ListSource(std::shared_ptr<std::pair<std::mutex, Servers>> list) : list_(std::move(list)) {}
  std::vector<std::string> Read() override {
    std::lock_guard lock(list_->first);
    return list_->second;
  }

 private:
  std::shared_ptr<std::pair<std::mutex, Servers>> list_;
};

// Runs a monitor against two responders that answer and one that stays silent. Reports are
// collected under mu_, since the callback can come from the monitor's task as well as from the
// test's thread.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
    logger::SetLevel(logger::LogLevel::Debug);
  }
  void TearDown() override {
    // The monitor goes first: its task may still log or report, and destroying it joins that task
    // before the logger is switched back.
    monitor_.reset();
    logger::SetOutput(logger::StdoutWriter());
    logger::SetLevel(logger::LogLevel::Info);
  }

  // An hour between reads means the periodic task adds no pass during a test; tests that need one
  // give a short interval.
  void make(Duration interval = 1h) {
    monitor_ = std::make_unique<SystemDNSMonitor>(
        interval,
        [this](const Servers& s) {
          std::lock_guard lock(mu_);
          reports_.push_back(s);
        },
        std::make_unique<ListSource>(source_));
    // A silent server costs its test this long for each probe, so it is kept short. It has to be
    // set before the first pass.
    monitor_->SetProbeTimeout(300ms);
  }
  void setSource(Servers s) {
    std::lock_guard lock(source_->first);
    source_->second = std::move(s);
  }
  std::vector<Servers> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  bool logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }

  DNSResponder good1_{{}};
  DNSResponder good2_{{.rcode = 2}};  // SERVFAIL still proves a live server
  DNSResponder silent_{{.silent = true}};
  std::shared_ptr<std::pair<std::mutex, Servers>> source_ = std::make_shared<std::pair<std::mutex, Servers>>();
  std::shared_ptr<logger::StringWriter> log_;
  std::mutex mu_;
  std::vector<Servers> reports_;
  // Declared last and so destroyed first, while the mutex and the vector used by its callback
  // still exist.
  std::unique_ptr<SystemDNSMonitor> monitor_;
};

TEST_F(MonitorTest, StartReportsTheHealthyServersInTheirOrderAtOnce) {
  std::string a = good1_.addr().ToString(), b = good2_.addr().ToString(), dead = silent_.addr().ToString();
  setSource({a, dead, b});
  make();
  monitor_->Start(Context::Background());
  // No wait is needed, as Start has already probed and reported. The silent server is gone and the
  // other two keep their order.
  EXPECT_EQ((std::vector<Servers>{{a, b}}), reports());
  EXPECT_EQ((Servers{a, b}), monitor_->Current());
  EXPECT_TRUE(logged("System DNS changed: [" + a + " " + b + "]"));
  EXPECT_TRUE(logged("Discarding DNS server " + dead + ": failed health check: i/o timeout"));
}

TEST_F(MonitorTest, ReorderedCandidatesAreNotProbedAgain) {
  std::string a = good1_.addr().ToString(), b = good2_.addr().ToString();
  make();
  monitor_->ReportExternal({a, b});
  int probes = good1_.queries();
  monitor_->ReportExternal({b, a});
  // {b, a} holds the same servers as {a, b}, so the query count must not move, and the new order
  // alone causes no second report.
  EXPECT_EQ(probes, good1_.queries());
  EXPECT_TRUE(logged("System DNS candidates unchanged, skipping health check: [" + b + " " + a + "]"));
  EXPECT_EQ(1u, reports().size());
}

TEST_F(MonitorTest, ExcludedAddressIsNeverExamined) {
  std::string a = good1_.addr().ToString();
  make();
  monitor_->SetExcludeIP(IPAddr::V4(100, 90, 0, 1));
  monitor_->ReportExternal({"100.90.0.1:53", a});
  EXPECT_TRUE(logged("System DNS candidates changed, health-checking: [" + a + "]"));
  EXPECT_EQ((std::vector<Servers>{{a}}), reports());

  // The mapped form of an excluded address is excluded too; entries without a port stay,
  // hosts that are no address go.
  monitor_->SetExcludeIP(*IPAddr::Parse("::ffff:10.9.9.9"));
  monitor_->ReportExternal({"10.9.9.9:53", "[::ffff:10.9.9.9]:53", "resolver.example:53", a, "8.8.8.8"});
  EXPECT_TRUE(logged("System DNS candidates changed, health-checking: [" + a + " 8.8.8.8]"));
}

TEST_F(MonitorTest, AllCandidatesFailingKeepsThePreviousListAndStaysQuiet) {
  std::string a = good1_.addr().ToString(), dead = silent_.addr().ToString();
  make();
  monitor_->ReportExternal({a});
  monitor_->ReportExternal({dead});
  EXPECT_EQ((Servers{a}), monitor_->Current());
  EXPECT_EQ(1u, reports().size());
  EXPECT_TRUE(logged("None of the detected DNS servers answered a health-check query, keeping previous value: [" +
                     dead + "]"));
  // The failed list is remembered: not probed again until it changes.
  int probes = silent_.queries();
  monitor_->ReportExternal({dead});
  EXPECT_EQ(probes, silent_.queries());
  // An empty list is ignored altogether.
  monitor_->ReportExternal({});
  EXPECT_EQ((Servers{a}), monitor_->Current());
}

TEST_F(MonitorTest, SameHealthyListAfterOtherCandidatesIsNotReportedAgain) {
  std::string a = good1_.addr().ToString(), dead = silent_.addr().ToString();
  make();
  monitor_->ReportExternal({a});
  // {a, dead} differs from {a}, so both are probed, but the healthy result is {a} again and the
  // callback stays silent.
  monitor_->ReportExternal({a, dead});  // new candidates, same healthy result
  EXPECT_EQ(1u, reports().size());
}

TEST_F(MonitorTest, TaskFollowsTheSourceUntilStopped) {
  std::string a = good1_.addr().ToString(), b = good2_.addr().ToString();
  setSource({a});
  make(20ms);
  monitor_->Start(Context::Background());
  // Start has already reported {a}, so changing the source here cannot lose the first report.
  setSource({b});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reports().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The task rereads the source every 20 ms, yet exactly two reports are expected, because an
  // unchanged list is not reported again.
  ASSERT_EQ((std::vector<Servers>{{a}, {b}}), reports());
  monitor_->Stop();
  monitor_->Stop();  // idempotent
  monitor_.reset();  // joins the task
}

TEST_F(MonitorTest, CancelledContextEndsTheTask) {
  setSource({good1_.addr().ToString()});
  make(10ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  monitor_->Start(ctx);
  cancel();
  monitor_.reset();  // would hang if the task ignored the context
}

}  // namespace
}  // namespace norvan::dns
