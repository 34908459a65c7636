// The resolv.conf override on a file of the test's own: the original comes back byte for
// byte after a restore, after a crash (from the journal) and without a journal; a file
// someone else changed meanwhile is left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dns/override/resolv_conf_configurator_linux.h"
#include "logger/logger.h"
#include "logger/writer.h"
#include "support/temp_dir.h"

namespace norvan::dns::override {
namespace {

using norvan::testing::ReadFile;
using norvan::testing::TempDir;
using norvan::testing::WriteFile;

const IPAddr kProxy = IPAddr::V4(100, 96, 128, 1);

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
  }
  void TearDown() override { logger::SetOutput(logger::StdoutWriter()); }
  bool logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }

  std::unique_ptr<ResolvConfConfigurator> make() {
    return std::make_unique<ResolvConfConfigurator>(path_, "tun0", journal_);
  }

  TempDir dir_;
  std::string path_ = dir_ / "resolv.conf";
  Journal journal_{dir_ / "journal.json"};
  std::shared_ptr<logger::StringWriter> log_;
  // Odd but legal content: comments, options, no final line feed, bytes that are no UTF-8.
  const std::string original_ = "# from DHCP\nsearch corp.example\nnameserver 10.50.1.1\noptions edns0\n\xff\xfe tail";
};

TEST_F(ResolvConfTest, SetPutsTheProxyFirstAndRestoreGivesTheFileBack) {
  WriteFile(path_, original_);
  ::chmod(path_.c_str(), 0640);
  auto c = make();
  auto before = c->SetDNS({kProxy});
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(std::vector<IPAddr>{IPAddr::V4(10, 50, 1, 1)}, *before);

  std::string now = ReadFile(path_);
  auto current = c->GetCurrentDNS();
  ASSERT_TRUE(current);
  EXPECT_EQ((std::vector<IPAddr>{kProxy, IPAddr::V4(10, 50, 1, 1)}), *current);
  EXPECT_TRUE(now.ends_with(original_));
  EXPECT_EQ(0640u, norvan::testing::FileMode(path_));
  EXPECT_TRUE(std::filesystem::exists(journal_.Path()));

  ASSERT_TRUE(c->RestoreDNS());
  EXPECT_EQ(original_, ReadFile(path_));
  EXPECT_EQ(0640u, norvan::testing::FileMode(path_));
  EXPECT_FALSE(std::filesystem::exists(journal_.Path()));
  ASSERT_TRUE(c->RestoreDNS());  // again: nothing changes
  EXPECT_EQ(original_, ReadFile(path_));
}

TEST_F(ResolvConfTest, CrashLeavesAJournalThatTheNextStartRepairs) {
  WriteFile(path_, original_);
  ASSERT_TRUE(make()->SetDNS({kProxy}));  // the configurator dies without restoring
  auto repaired = RepairFromJournal(journal_);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(original_, ReadFile(path_));
  EXPECT_TRUE(logged("Host DNS restored after an unclean shutdown"));
}

TEST_F(ResolvConfTest, SymlinkedAndMissingFilesComeBackAsTheyWere) {
  std::string target = dir_ / "stub-resolv.conf";
  WriteFile(target, "nameserver 127.0.0.53\n");
  ASSERT_EQ(0, ::symlink(target.c_str(), path_.c_str()));
  auto c = make();
  ASSERT_TRUE(c->SetDNS({kProxy}));
  // The link is replaced, not written through.
  EXPECT_EQ("nameserver 127.0.0.53\n", ReadFile(target));
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
  ASSERT_TRUE(c->RestoreDNS());
  ASSERT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(target, std::filesystem::read_symlink(path_).string());

  std::filesystem::remove(path_);
  auto d = make();
  ASSERT_TRUE(d->SetDNS({kProxy}));
  EXPECT_TRUE(std::filesystem::exists(path_));
  ASSERT_TRUE(d->RestoreDNS());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ResolvConfTest, FileChangedSinceTheOverrideIsNotClobbered) {
  WriteFile(path_, original_);
  auto c = make();
  ASSERT_TRUE(c->SetDNS({kProxy}));
  WriteFile(path_, "nameserver 192.0.2.1\n");  // the user's network manager wrote its own
  ASSERT_TRUE(c->RestoreDNS());
  EXPECT_EQ("nameserver 192.0.2.1\n", ReadFile(path_));
  EXPECT_TRUE(logged("was changed by someone else since the override was set; leaving it as it is"));
  EXPECT_FALSE(std::filesystem::exists(journal_.Path()));
}

TEST_F(ResolvConfTest, WithoutAJournalTheBlockIsCutOff) {
  WriteFile(path_, original_);
  ASSERT_TRUE(make()->SetDNS({kProxy, IPAddr::V4(100, 96, 128, 2)}));
  // A power loss took the journal: the repair cuts our block off (the daemon does so on
  // /etc/resolv.conf).
  ASSERT_TRUE(ResolvConfConfigurator::StripOverride(path_));
  EXPECT_EQ(original_, ReadFile(path_));
  // A file without our block, or with a block cut short, is not touched.
  for (std::string text : {std::string("nameserver 1.1.1.1\n"),
                           std::string("# norvan-client DNS override for x: ...\nnameserver 100.96.128.1\n")}) {
    WriteFile(path_, text);
    ASSERT_TRUE(ResolvConfConfigurator::StripOverride(path_));
    EXPECT_EQ(text, ReadFile(path_));
  }
}

TEST_F(ResolvConfTest, LeftoverBlockIsNotBackedUpAsTheOriginal) {
  WriteFile(path_, OverriddenResolvConf(original_, {kProxy}, "old0"));
  auto c = make();
  ASSERT_TRUE(c->SetDNS({kProxy}));
  ASSERT_TRUE(c->RestoreDNS());
  EXPECT_EQ(original_, ReadFile(path_));
}

TEST(ResolvConfText, BlockRoundTrips) {
  for (std::string original : {std::string(), std::string("nameserver 1.1.1.1"), std::string("x\n\n# y\n")}) {
    auto text = OverriddenResolvConf(original, {kProxy}, "tun\n0");
    EXPECT_EQ(1u, std::count(text.begin(), text.begin() + text.find("nameserver"), '\n')) << "one header line";
    EXPECT_EQ(original, WithoutOverride(text).value_or("<none>"));
  }
  EXPECT_FALSE(WithoutOverride("nameserver 1.1.1.1\n"));
}

}  // namespace
}  // namespace norvan::dns::override
