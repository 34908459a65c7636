// The registry helper against a private key under HKEY_CURRENT_USER.
#include "platform/registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace norvan::platform::registry {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  const std::string path = "Software\\NorvanTest\\registry-" + std::to_string(GetCurrentProcessId());
  void SetUp() override { ASSERT_TRUE(DeleteTree(Root::CurrentUser, path)); }
  void TearDown() override { EXPECT_TRUE(DeleteTree(Root::CurrentUser, path)); }
};

TEST_F(RegistryTest, TextValuesRoundTrip) {
  auto key = Key::Create(Root::CurrentUser, path, Access::ReadWrite);
  ASSERT_TRUE(key) << key.error().message();
  // Non-ASCII text survives the UTF-16 boundary; an empty text is a value too.
  for (std::string value : {std::string("100.90.128.1"), std::string("隧道 ü"), std::string()}) {
    ASSERT_TRUE(key->SetString("NameServer", value));
    EXPECT_EQ(key->GetString("NameServer").value_or("<error>"), value);
  }
  // A REG_SZ value read as a list is a list of one.
  ASSERT_TRUE(key->SetString("NameServer", "1.1.1.1,8.8.8.8"));
  EXPECT_EQ(key->GetStrings("NameServer").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"1.1.1.1,8.8.8.8"});

  ASSERT_TRUE(key->DeleteValue("NameServer"));
  auto gone = key->GetString("NameServer");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NotFound)) << gone.error().message();
  EXPECT_FALSE(key->DeleteValue("NameServer"));
  EXPECT_TRUE(key->Close());

  // Reopened read-only, the key still holds what was written and refuses writes.
  {
    auto w = Key::Open(Root::CurrentUser, path, Access::Write);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->SetString("DhcpNameServer", "192.0.2.53"));
  }
  auto r = Key::Open(Root::CurrentUser, path, Access::Read);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetString("DhcpNameServer").value_or("<error>"), "192.0.2.53");
  EXPECT_FALSE(r->SetString("DhcpNameServer", "x"));
}

TEST_F(RegistryTest, MultiStringsAndSubkeys) {
  auto key = Key::Create(Root::CurrentUser, path, Access::ReadWrite);
  ASSERT_TRUE(key);
  for (const char* sub : {"{AAAA-1}", "{BBBB-2}", "{CCCC-3}"}) {
    ASSERT_TRUE(Key::Create(Root::CurrentUser, path + "\\" + sub, Access::Write));
  }
  auto names = key->SubKeyNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"{AAAA-1}", "{BBBB-2}", "{CCCC-3}"}));

  // REG_MULTI_SZ is written by other programs; the helper only reads it.
  const wchar_t multi[] = L"10.0.0.1\0fd00::1\0\0";
  HKEY raw = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(path.begin(), path.end()).c_str(), 0, KEY_WRITE, &raw),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(raw, L"Servers", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  RegCloseKey(raw);
  EXPECT_EQ(key->GetStrings("Servers").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
  EXPECT_FALSE(key->GetString("Servers")) << "a list is not a single text";

  auto missing = Key::Open(Root::CurrentUser, path + "\\nosuch", Access::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace norvan::platform::registry
