// The override layer and its journal, on every platform, with a configurator the test
// controls: the log lines and error chains of set-up and restore, and the repair of what a
// dead run left.
#include "dns/override/dns_override.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "logger/logger.h"
#include "logger/writer.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace norvan::dns::override {
namespace {

using norvan::testing::TempDir;

// The override owns the configurator it creates, so a test cannot reach it directly. The shared
// Script is the way in: the test sets results and errors there and reads back which calls arrived.
class FakeConfigurator final : public DNSConfigurator {
 public:
  // An unset error means the call succeeds. The current list serves both as the answer of
  // GetCurrentDNS and as the backup that SetDNS returns.
  struct Script {
    std::vector<IPAddr> current;
    std::optional<Error> getError;
    std::optional<Error> setError;
    std::optional<Error> restoreError;
    std::vector<std::vector<IPAddr>> sets;
    int restores = 0;
  };
  explicit FakeConfigurator(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Status CleanupUncleanShutdown() override { return {}; }
  Result<std::vector<IPAddr>> GetCurrentDNS() override {
    if (s_->getError) return Fail(*s_->getError);
    return s_->current;
  }
  std::string Name() const override { return "fake"; }
  Status RestoreDNS() override {
    // Counted before the scripted error is looked at, so failed restores count too, whereas sets
    // records only the calls that succeeded.
    ++s_->restores;
    if (s_->restoreError) return Fail(*s_->restoreError);
    return {};
  }
  Result<std::vector<IPAddr>> SetDNS(const std::vector<IPAddr>& servers) override {
    if (s_->setError) return Fail(*s_->setError);
    s_->sets.push_back(servers);
    // Returns the servers from before the change, which the override logs as the original ones.
    // The script's list itself stays as it was.
    return s_->current;
  }

 private:
  std::shared_ptr<Script> s_;
};

// Captures log text in memory, since many outcomes here show only in the log. Logger output and
// level are shared by the whole process, so TearDown has to put them back or later tests would go
// on writing to this fixture's buffer at debug level.
class OverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
    logger::SetLevel(logger::LogLevel::Debug);
  }
  void TearDown() override {
    logger::SetOutput(logger::StdoutWriter());
    logger::SetLevel(logger::LogLevel::Info);
  }
  bool logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }

  // Builds an override whose factory hands out the fake, or fails with createError. The factory
  // captures this, so the override must not outlive the fixture.
  DNSOverride make(std::optional<Error> createError = std::nullopt) {
    return DNSOverride(Journal(dir_ / "dns-override.json"),
                       [this, createError](const std::string&, const std::vector<std::string>& domains,
                                           const Journal&) -> Result<std::unique_ptr<DNSConfigurator>> {
                         // Stored before the error check, so the domains are seen even when
                         // creation fails.
                         lastDomains_ = domains;
                         if (createError) return Fail(*createError);
                         return std::unique_ptr<DNSConfigurator>(std::make_unique<FakeConfigurator>(script_));
                       });
  }

  TempDir dir_;
  std::shared_ptr<logger::StringWriter> log_;
  std::shared_ptr<FakeConfigurator::Script> script_ = std::make_shared<FakeConfigurator::Script>();
  std::vector<std::string> lastDomains_;
  const IPAddr proxy_ = IPAddr::V4(100, 96, 128, 1);
};

TEST_F(OverrideTest, SetupPointsTheInterfaceAtTheProxyAndLogsTheBackup) {
  script_->current = {IPAddr::V4(192, 168, 1, 1)};
  auto o = make();
  ASSERT_TRUE(o.SetupDNSOverride("tun0", proxy_, {"*.corp.example"}));
  ASSERT_EQ(1u, script_->sets.size());
  EXPECT_EQ(std::vector<IPAddr>{proxy_}, script_->sets[0]);
  EXPECT_EQ(std::vector<std::string>{"*.corp.example"}, lastDomains_);
  EXPECT_TRUE(logged("Current DNS servers: [192.168.1.1]"));
  EXPECT_TRUE(logged("Setting DNS servers to: [100.96.128.1]"));
  EXPECT_TRUE(logged("Original DNS servers backed up: [192.168.1.1]"));

  ASSERT_TRUE(o.RestoreDNSOverride());
  EXPECT_TRUE(logged("Restoring original DNS configuration"));
  EXPECT_TRUE(logged("DNS configuration restored successfully"));
  // The configurator stays: a second restore repeats it.
  ASSERT_TRUE(o.RestoreDNSOverride());
  EXPECT_EQ(2, script_->restores);
}

TEST_F(OverrideTest, FailuresCarryTheirChains) {
  // The two failures weigh differently: not knowing the current servers is only logged and set-up
  // goes on, while a failed SetDNS ends it with an error.
  script_->getError = Error("registry says no");
  script_->setError = Error("set NameServer: access denied");
  auto o = make();
  auto st = o.SetupDNSOverride("tun0", proxy_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ("failed to set DNS: set NameServer: access denied", st.error().message());
  EXPECT_TRUE(logged("Could not get current DNS: registry says no"));

  // The configurator is kept although set-up failed, so a restore still reaches it and reports its
  // own error.
  script_->restoreError = Error("clear DNS servers: gone");
  auto restored = o.RestoreDNSOverride();
  ASSERT_FALSE(restored);
  EXPECT_EQ("failed to restore DNS: clear DNS servers: gone", restored.error().message());
}

TEST_F(OverrideTest, ConfiguratorThatCannotBeCreatedIsNotRemembered) {
  auto o = make(Error::Wrap("failed to get interface GUID", Error("failed to get interface nope: no such network interface")));
  auto st = o.SetupDNSOverride("nope", proxy_, {});
  ASSERT_FALSE(st);
  // The first part of the message differs by platform, so it is taken from PlatformOverride; the
  // factory's own chain follows it unchanged.
  EXPECT_EQ(std::string(PlatformOverride::CreateFailure()) +
                ": failed to get interface GUID: failed to get interface nope: no such network interface",
            st.error().message());
  // With no configurator kept, a restore has nothing to call. It succeeds and leaves only a log
  // line.
  ASSERT_TRUE(o.RestoreDNSOverride());
  EXPECT_TRUE(logged("No DNS configurator to restore"));
}

TEST(Journal, RoundTripAndHostileFiles) {
  TempDir dir;
  Journal journal(dir / "sub/dns-override.json");
  // A journal that does not exist is a normal state: the result succeeds and holds an empty
  // optional. An error is kept for a file that is there but cannot be understood.
  auto none = journal.Read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The record names no writer, yet the one read back carries this process's pid and start time.
  // Repair relies on that pair to tell a live writer from a dead one.
  JournalRecord record{.configurator = "resolv.conf", .interfaceName = "tun0", .proxy = "100.96.128.1",
                       .state = {{"written", "bmFtZXNlcnZlcg=="}}};
  ASSERT_TRUE(journal.Write(record));
  norvan::testing::ExpectPrivateFile(journal.Path());
  auto back = journal.Read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ("resolv.conf", (*back)->configurator);
  EXPECT_EQ("tun0", (*back)->interfaceName);
  EXPECT_EQ(record.state, (*back)->state);
  auto self = platform::CurrentProcess();
  EXPECT_EQ(self.pid, (*back)->pid);
  EXPECT_EQ(self.startTime, (*back)->startTime);

  std::string whole = norvan::testing::ReadFile(journal.Path());
  // The rows go wrong in different ways: text cut off, JSON that is not an object, a version other
  // than 1, and a field of the wrong type. The last is 2 << 20, or 2,097,152, opening braces,
  // which must end in the same error.
  const std::string hostile[] = {
      whole.substr(0, whole.size() / 2),  // cut short by a power loss
      "",
      "\x00\x01\x02garbage",
      "[]",
      R"({"version":2,"configurator":"resolv.conf","interface":"t","proxy":"p","state":{}})",
      R"({"version":1,"configurator":7,"interface":"t","proxy":"p","state":{}})",
      R"({"version":1,"configurator":"resolv.conf","interface":"t","proxy":"p","state":"x"})",
      std::string(2 << 20, '{'),
  };
  for (const auto& text : hostile) {
    norvan::testing::WriteFile(journal.Path(), text);
    auto read = journal.Read();
    ASSERT_FALSE(read) << text.substr(0, 40);
    // The message is checked for a fixed phrase, whatever the cause, because the detail after it
    // varies from row to row.
    EXPECT_NE(read.error().message().find("corrupt DNS override journal"), std::string::npos) << read.error().message();
  }
  ASSERT_TRUE(journal.Remove());
  ASSERT_TRUE(journal.Remove());  // none left is no error
}

TEST_F(OverrideTest, JournalOfARunningProcessIsLeftAloneAndADeadOnesRepaired) {
  Journal journal(dir_ / "dns-override.json");
  // Writing a journal stamps it with this process, so the helper edits the stored JSON afterwards
  // to make it claim another writer. The rest of the file stays as the journal wrote it.
  auto rewrite = [&](const platform::ProcessIdentity& writer, const std::string& configurator) {
    ASSERT_TRUE(journal.Write({.configurator = configurator, .interfaceName = "tun0", .proxy = "100.96.128.1", .state = nlohmann::json::object()}));
    auto j = nlohmann::json::parse(norvan::testing::ReadFile(journal.Path()));
    j["pid"] = writer.pid;
    j["startTime"] = writer.startTime;
    norvan::testing::WriteFile(journal.Path(), j.dump());
  };
#ifndef _WIN32
  // The test runner that started us is alive: its override is in force.
  auto parent = platform::IdentifyProcess(static_cast<int64_t>(::getppid()));
#else
  // Windows has no parent to name; the system process (pid 4) runs as long as Windows does.
  auto parent = platform::IdentifyProcess(4);
  if (!parent) parent = platform::CurrentProcess();  // Wine has no such process
#endif
  ASSERT_TRUE(parent);
  auto repaired = RepairFromJournal(journal);
  // If the fallback above was taken, the writer would be this very process and not another live
  // one, so the case is skipped.
  if (parent->pid != platform::CurrentProcess().pid) {
    rewrite(*parent, "no-such-configurator");
    repaired = RepairFromJournal(journal);
    ASSERT_TRUE(repaired);
    // False with no error means the journal was left alone; the file must stay, since the running
    // writer still needs it for its own restore.
    EXPECT_FALSE(*repaired);
    EXPECT_TRUE(std::filesystem::exists(journal.Path()));
  }

  // The same pid with another start time is a recycled pid: its writer is dead.
  rewrite({.pid = parent->pid, .startTime = parent->startTime + 1}, "no-such-configurator");
  repaired = RepairFromJournal(journal);
  ASSERT_TRUE(repaired);
  // No configurator has this name, so there is nothing to undo, yet the repair counts as done and
  // the journal is removed. Otherwise each later start would meet the same record again.
  EXPECT_TRUE(*repaired);
  EXPECT_TRUE(logged("nothing to repair"));
  EXPECT_TRUE(logged("Host DNS restored after an unclean shutdown"));
  EXPECT_FALSE(std::filesystem::exists(journal.Path()));
}

TEST_F(OverrideTest, CorruptJournalIsRemovedAndStartGoesOn) {
  Journal journal(dir_ / "dns-override.json");
  // The text stops inside a string value, as an interrupted write might leave it.
  norvan::testing::WriteFile(journal.Path(), "{\"version\":1,\"configurator\":\"resol");
  auto o = make();
  o.CleanupStaleState();
  EXPECT_TRUE(logged("corrupt DNS override journal"));
  EXPECT_FALSE(std::filesystem::exists(journal.Path()));
  // The first pass deleted the file, so this one finds no journal and logs the platform's message
  // for a start with nothing left over.
  o.CleanupStaleState();
  EXPECT_TRUE(logged(PlatformOverride::NoStaleState()));
}

}  // namespace
}  // namespace norvan::dns::override
