// The Windows override under Wine: the registry is faithful there, the resolver cache flush
// is not (it goes through the seam), the interface GUID comes from Wine's IP Helper.
#include <windows.h>

#include <gtest/gtest.h>

#include "dns/override/dns_override.h"
#include "dns/override/registry_configurator_windows.h"
#include "logger/logger.h"
#include "logger/writer.h"
#include "platform/registry.h"
#include "support/temp_dir.h"

namespace norvan::dns::override {
namespace {

using platform::registry::Access;
using platform::registry::DeleteTree;
using platform::registry::Key;
using platform::registry::Root;
using norvan::testing::TempDir;

const IPAddr kProxy = IPAddr::V4(100, 96, 128, 1);

// Each test gets its own registry tree, journal and captured log, and a flush callback that only
// counts calls. A configurator keeps its original state in memory, while the registry and the
// journal outlive it. The crash tests depend on that split.
class RegistryOverrideTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side out of each other's keys. Members
  // are initialised in declaration order, so root_ has to stay above interfaces_, which is built
  // from it.
  const std::string root_ = "SOFTWARE\\NorvanTest\\override-" + std::to_string(GetCurrentProcessId());
  const std::string interfaces_ = root_ + "\\Interfaces";
  const std::string guid_ = "{6E0E4B7A-0000-4000-8000-000000000017}";

  void SetUp() override {
    // The delete has to succeed when the tree is absent too, which is the usual case before a
    // test.
    ASSERT_TRUE(DeleteTree(Root::LocalMachine, root_));
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
    logger::SetLevel(logger::LogLevel::Debug);
  }
  void TearDown() override {
    EXPECT_TRUE(DeleteTree(Root::LocalMachine, root_));
    logger::SetOutput(logger::StdoutWriter());
    logger::SetLevel(logger::LogLevel::Info);
  }

  // A null dhcp leaves DhcpNameServer as it was, so a second call on the same key changes
  // NameServer alone. The assertions return from this helper only; the calling test carries on.
  void seed(const char* nameServer, const char* dhcp) {
    auto key = Key::Create(Root::LocalMachine, interfaces_ + "\\" + guid_, Access::ReadWrite);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE(key->SetString("NameServer", nameServer));
    if (dhcp) {
      ASSERT_TRUE(key->SetString("DhcpNameServer", dhcp));
    }
  }
  // An absent key and an absent value get texts of their own, because the tests must tell both
  // from the empty string that a restore leaves behind.
  std::string nameServer() {
    auto key = Key::Open(Root::LocalMachine, interfaces_ + "\\" + guid_, Access::Read);
    return key ? key->GetString("NameServer").value_or("<none>") : "<no key>";
  }
  // Each call builds a configurator with no original state of its own, on the same key and
  // journal. The callback captures this, so a configurator must not outlive the fixture.
  std::unique_ptr<WindowsDNSConfigurator> make() {
    return std::make_unique<WindowsDNSConfigurator>(guid_, "norvan", journal_, [this] {
      ++flushes_;
      return FlushResult{.ok = true, .lastError = 0};
    }, interfaces_);
  }

  TempDir dir_;
  // Built from dir_, so it must be declared after it.
  Journal journal_{dir_ / "journal.json"};
  int flushes_ = 0;
  std::shared_ptr<logger::StringWriter> log_;
};

TEST_F(RegistryOverrideTest, DhcpServersAreBackedUpAndTheRestoreEmptiesNameServer) {
  seed("", "192.168.1.1");
  auto c = make();
  auto before = c->SetDNS({kProxy});
  ASSERT_TRUE(before) << before.error().message();
  // NameServer was seeded empty, so the previous server is the one from DhcpNameServer.
  EXPECT_EQ(std::vector<IPAddr>{IPAddr::V4(192, 168, 1, 1)}, *before);
  ASSERT_TRUE(c->OriginalState());
  EXPECT_EQ("windows-registry", c->OriginalState()->ConfiguratorName);
  EXPECT_EQ("100.96.128.1", nameServer());
  EXPECT_EQ(1, flushes_);
  EXPECT_TRUE(std::filesystem::exists(journal_.Path()));

  ASSERT_TRUE(c->RestoreDNS());
  EXPECT_EQ("", nameServer());
  EXPECT_EQ(2, flushes_);
  EXPECT_FALSE(std::filesystem::exists(journal_.Path()));
}

TEST_F(RegistryOverrideTest, TwoServersAreJoinedByOneComma) {
  // The list read here is separated by a space, while the one written below is separated by a
  // comma, so reading and writing differ in form.
  seed("10.0.0.2 10.0.0.3", nullptr);
  auto c = make();
  auto before = c->SetDNS({kProxy, IPAddr::V4(100, 96, 128, 2)});
  ASSERT_TRUE(before);
  EXPECT_EQ((std::vector<IPAddr>{IPAddr::V4(10, 0, 0, 2), IPAddr::V4(10, 0, 0, 3)}), *before);
  EXPECT_EQ("100.96.128.1,100.96.128.2", nameServer());
}

TEST_F(RegistryOverrideTest, ErrorsOfTheConfigurator) {
  auto c = make();
  // SetDNS has not run on this object, so it holds nothing to put back and reports an error
  // instead of quietly succeeding.
  auto restore = c->RestoreDNS();
  ASSERT_FALSE(restore);
  EXPECT_EQ("no original state to restore", restore.error().message());

  // No key for the interface: the read fails with the key's path.
  auto set = c->SetDNS({kProxy});
  ASSERT_FALSE(set);
  // Only the start is compared, because the text after the path comes from the system.
  EXPECT_TRUE(set.error().message().starts_with("get current DNS: get interface registry key: open HKEY_LOCAL_MACHINE\\" +
                                                interfaces_ + "\\" + guid_ + ": "))
      << set.error().message();

  // With the key in place the read succeeds, so the call gets as far as the step that refuses an
  // empty server list.
  seed("", nullptr);
  auto none = make()->SetDNS({});
  ASSERT_FALSE(none);
  EXPECT_EQ("set DNS servers: no DNS servers provided", none.error().message());
}

TEST_F(RegistryOverrideTest, CrashIsRepairedFromTheJournalUnlessTheValueChanged) {
  seed("", "192.168.1.1");
  ASSERT_TRUE(make()->SetDNS({kProxy}));  // the run dies here
  auto record = journal_.Read();
  // Read has two layers: it can fail, or succeed without a record. Both are checked before the
  // double dereference below.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ("windows-registry", (*record)->configurator);
  ASSERT_TRUE(WindowsDNSConfigurator::Repair(**record, interfaces_));
  EXPECT_EQ("", nameServer());

  // The repair emptied NameServer and left DhcpNameServer alone, so this second override starts
  // from the same state as the first.
  ASSERT_TRUE(make()->SetDNS({kProxy}));
  record = journal_.Read();
  ASSERT_TRUE(record && *record);
  seed("9.9.9.9", nullptr);  // the administrator set a server meanwhile
  ASSERT_TRUE(WindowsDNSConfigurator::Repair(**record, interfaces_));
  EXPECT_EQ("9.9.9.9", nameServer());
  EXPECT_TRUE(log_->Text().find("were changed by someone else") != std::string::npos);
}

TEST(RegistryOverrideFlush, ResultsOfTheFlushCall) {
  EXPECT_TRUE(CheckFlush({.ok = true, .lastError = 0}));
  auto withError = CheckFlush({.ok = false, .lastError = ERROR_ACCESS_DENIED});
  ASSERT_FALSE(withError);
  EXPECT_TRUE(withError.error().message().starts_with("DnsFlushResolverCache failed: ")) << withError.error().message();
  // With a zero error code there is no system text to add, so the message ends without the colon.
  auto bare = CheckFlush({.ok = false, .lastError = 0});
  ASSERT_FALSE(bare);
  EXPECT_EQ("DnsFlushResolverCache failed", bare.error().message());
}

TEST(RegistryOverrideGUID, LookupThroughIPHelperAndItsFailures) {
  TempDir dir;
  Journal journal(dir / "journal.json");
  // Wine lists the host's interfaces under their Linux names.
  auto lo = WindowsDNSConfigurator::New("lo", journal, [] { return FlushResult{.ok = true, .lastError = 0}; });
  ASSERT_TRUE(lo) << lo.error().message();
  const std::string& guid = lo.value()->GUID();
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  ASSERT_EQ(38u, guid.size()) << guid;
  EXPECT_EQ('{', guid.front());
  EXPECT_EQ('}', guid.back());
  EXPECT_EQ(guid, [&] {
    std::string upper = guid;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  }());

  auto log = std::make_shared<logger::StringWriter>();
  logger::SetOutput(log);
  logger::SetLevel(logger::LogLevel::Debug);
  DNSOverride o(journal);
  // The lookup fails before a configurator exists, so the restore below finds nothing to undo and
  // must still succeed.
  auto st = o.SetupDNSOverride("norvan-no-such-if", kProxy, {});
  ASSERT_FALSE(st);
  EXPECT_EQ("failed to create Windows DNS configurator: failed to get interface GUID: failed to get interface "
            "norvan-no-such-if: no such network interface",
            st.error().message());
  ASSERT_TRUE(o.RestoreDNSOverride());
  EXPECT_NE(log->Text().find("No DNS configurator to restore"), std::string::npos);
  EXPECT_NE(log->Text().find("Windows DNS cleanup: no stale state to clean (interface-specific)"), std::string::npos);
  // This test has no fixture, so it has to put the global logger back itself.
  logger::SetOutput(logger::StdoutWriter());
  logger::SetLevel(logger::LogLevel::Info);

  // The first two bytes form the fourth group and the other six the last one, in array order. The
  // small numbers show the zero padding: 0xA becomes 0000000A and 0xB1 becomes 00B1.
  const uint8_t d4[8] = {0x4E, 0x65, 0x74, 0x44, 0x65, 0x76, 0x00, 0x0a};
  EXPECT_EQ("{0000000A-00B1-0C02-4E65-74446576000A}", FormatGUID(0xA, 0xB1, 0xC02, d4));
}

}  // namespace
}  // namespace norvan::dns::override
