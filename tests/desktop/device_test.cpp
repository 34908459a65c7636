// Device facts, the fingerprint and the texts of links: pure functions with fixed answers.
#include <gtest/gtest.h>

#include "desktop/core/device.h"
#include "desktop/core/http_proxy.h"
#include "desktop/core/lock_holders.h"
#include "desktop/core/url_scheme.h"
#include "desktop/fakes.h"

namespace norvan::desktop {
namespace {

using testing::ScriptedSystem;

// The digests are pinned, so a change in how the three inputs are combined fails here instead of
// silently giving existing devices a new fingerprint.
TEST(DeviceTest, FingerprintKnownAnswers) {
  EXPECT_EQ(DeviceFingerprint("linux", "0123456789abcdef0123456789abcdef", "test-host"),
            "19536499b01104c473fe2a2aaadbd0b38310e74fe98a4a83362266f4a311deb5");
  EXPECT_EQ(DeviceFingerprint("windows", "0123456789abcdef0123456789abcdef", "x"),
            "25ae7b8870f17ee95f71399fc1fe0efc5c0cfd64e877df2e780b23f2b35632e3");
  // Without a machine id the host name stands in.
  EXPECT_EQ(DeviceFingerprint("linux", "", "test-host"),
            "f50f5c8153ae168aa014b2f2d5bf727f44d4e42b849753fe8354d4a5e9bbc1b0");
}

TEST(DeviceTest, InformationAndFingerprintMap) {
  ScriptedSystem sys;
  std::string fingerprint = DeviceFingerprint(kPlatformTexts.osName, sys.machineId, sys.hostname);
  Json info = GetDeviceInfo(sys, "1.5.2");
  // Doubled braces are literal ones for fmt, while {0} and {1} are filled in. The expected text is
  // parsed and dumped again, so both sides are compared in the same serialised form.
  EXPECT_EQ(info.dump(), Json::parse(fmt::format(
                             R"({{"deviceName":"test-host","osName":"{0}","osVersion":"{0}","osArch":"amd64",)"
                             R"("appVersion":"1.5.2","deviceFingerprint":"{1}"}})",
                             kPlatformTexts.osName, fingerprint))
                             .dump());
  Json map = DeviceFingerprintMap(sys);
  // Ten members in all, of which eight are checked by name below.
  EXPECT_EQ(map.size(), 10u);
  EXPECT_EQ(map["hostname"], "test-host");
  EXPECT_EQ(map["platform"], kPlatformTexts.platform);
  EXPECT_EQ(map["username"], "alice");
  EXPECT_EQ(map["kernelVersion"], "#1 SMP Debian");
  EXPECT_EQ(map["deviceModel"], fmt::format("{} amd64", kPlatformTexts.osName));
  EXPECT_EQ(map["networkInterfaces"], 3);
  EXPECT_EQ(map["platformFingerprint"], fingerprint);
  EXPECT_EQ(map["deviceFingerprint"], fingerprint);
  // Assigning the whole map also removes USER, so the name can only come from USERNAME.
  sys.env = {{"USERNAME", "bob"}};
  EXPECT_EQ(DeviceFingerprintMap(sys)["username"], "bob");
}

TEST(DeviceTest, ProductVersionFromTheBuildConfiguration) {
  // This literal has to move together with the version in the build configuration.
  EXPECT_EQ(ProductVersion(), "1.5.2");
  // A version that is not a string, a container of the wrong type, a missing member, empty input
  // and truncated JSON all give 0.0.0 rather than an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"info":{"productVersion":"2.0.1"}})", "2.0.1"},
      {R"({"info":{"productVersion":2}})", "0.0.0"},
      {R"({"info":[]})", "0.0.0"},
      {R"({})", "0.0.0"},
      {"", "0.0.0"},
      {"{\"info\":", "0.0.0"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(ProductVersionFrom(doc), want) << doc;
}

// The expected texts follow Go's default formatting: one million prints as 1e+06, null as <nil>,
// list items are separated by spaces, and map keys are sorted, so "a" comes before "b" whatever
// the input order.
TEST(DeviceTest, HeaderValuesInTheirDefaultTextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "text"}, {"3", "3"},         {"1.5", "1.5"},           {"1000000", "1e+06"},
      {"true", "true"},      {"null", "<nil>"}, {R"([1,"a"])", "[1 a]"}, {R"({"b":1,"a":[]})", "map[a:[] b:1]"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(GoValueText(Json::parse(json)), want) << json;
}

// Two escapes are applied in turn: quoting puts a backslash before a quote, dollar or backslash,
// then the entry's string rule doubles every backslash. So " becomes \\" and a single backslash
// becomes four. A percent sign is doubled because %u and its like are field codes.
TEST(URLSchemeTest, DesktopEntryQuotesThePath) {
  auto entry = DesktopEntry("/opt/my \"apps\"/100%/$x\\norvan-desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(R"(Exec="/opt/my \\"apps\\"/100%%/\\$x\\\\norvan-desktop" %u)"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/norvan;\n"), std::string::npos);
  // A line break would end the Exec value and let the rest of the path be read as another key, so
  // no entry is produced.
  EXPECT_FALSE(DesktopEntry("/opt/a\nExec=/bin/evil"));
}

// The line is added, or replaced in place, without disturbing the rest. A missing section is
// appended after a blank line; in an existing section a new line goes after the last entry, before
// any blank lines that follow it.
TEST(URLSchemeTest, DefaultApplicationLine) {
  const std::string line = "x-scheme-handler/norvan=norvan-desktop.desktop";
  const std::pair<std::string, std::string> cases[] = {
      {"", "[Default Applications]\n" + line + "\n"},
      {"[Added Associations]\ntext/plain=a.desktop\n",
       "[Added Associations]\ntext/plain=a.desktop\n\n[Default Applications]\n" + line + "\n"},
      {"[Default Applications]\nx-scheme-handler/norvan=old.desktop\ntext/html=b.desktop\n",
       "[Default Applications]\n" + line + "\ntext/html=b.desktop\n"},
      {"[Default Applications]\ntext/html=b.desktop\n\n[Added Associations]\nx=y\n",
       "[Default Applications]\ntext/html=b.desktop\n" + line + "\n\n[Added Associations]\nx=y\n"},
      {"[Default Applications]\ntext/html=b.desktop\n\n", "[Default Applications]\ntext/html=b.desktop\n" + line + "\n\n"},
  };
  for (const auto& [before, after] : cases) {
    EXPECT_EQ(SetDefaultApplication(before, "x-scheme-handler/norvan", "norvan-desktop.desktop"), after) << before;
  }
}

TEST(LockHoldersTest, GrantedLocksOnTheFile) {
  // A table in the form of /proc/locks, where the device numbers are hexadecimal and the inode is
  // decimal. For 00:1a:5678 only process 1234 counts, and once although it is listed twice: "->"
  // marks a waiter, 55 holds another inode, and the entries with -1 or x give no usable process
  // id.
  const std::string table =
      "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 999 00:1a:5678 0 EOF\n"
      "3: POSIX  ADVISORY  READ 77 08:01:5678 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 55 00:1a:5679 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF\n"
      "6: OFDLCK ADVISORY  WRITE -1 00:1a:5678 0 EOF\n"
      "garbage\n\n7: FLOCK ADVISORY WRITE x 00:1a:5678 0 EOF\n";
  EXPECT_EQ(LockHolders(table, 0, 0x1a, 5678), std::vector<int>{1234});
  // Inode numbers repeat between file systems, so the same 5678 on device 08:01 belongs to a
  // different file, held by 77.
  EXPECT_EQ(LockHolders(table, 8, 1, 5678), std::vector<int>{77});
  EXPECT_TRUE(LockHolders("", 0, 0x1a, 5678).empty());
}

}  // namespace
}  // namespace norvan::desktop
