// The Windows backends of the desktop core against the real system under Wine: the norvan://
// scheme's registration in HKCU, and the device facts that come from Windows programs.
#include <gtest/gtest.h>

#include "desktop/core/system.h"
#include "platform/registry.h"

namespace norvan::desktop {
namespace {

using platform::registry::Access;
using platform::registry::Key;
using platform::registry::Root;

TEST(DesktopWindowsTest, RegistersTheSchemeForThisUser) {
  (void)platform::registry::DeleteTree(Root::CurrentUser, "Software\\Classes\\norvan");
  const std::string exe = "C:\\Program Files\\Norvan\\norvan-desktop.exe";
  ASSERT_TRUE(RealSystem().RegisterURLScheme(exe));
  // Registering again at the next start changes nothing.
  ASSERT_TRUE(RealSystem().RegisterURLScheme(exe));

  auto key = Key::Open(Root::CurrentUser, "Software\\Classes\\norvan", Access::Read);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key->GetString(""), "URL:Norvan Protocol");
  EXPECT_EQ(*key->GetString("URL Protocol"), "");
  auto command = Key::Open(Root::CurrentUser, "Software\\Classes\\norvan\\shell\\open\\command", Access::Read);
  ASSERT_TRUE(command);
  EXPECT_EQ(*command->GetString(""), "\"C:\\Program Files\\Norvan\\norvan-desktop.exe\" \"%1\"");
  (void)platform::registry::DeleteTree(Root::CurrentUser, "Software\\Classes\\norvan");
}

TEST(DesktopWindowsTest, DeviceFactsAndLogDirectory) {
  System& sys = RealSystem();
  EXPECT_FALSE(sys.Hostname().empty());
  // reg.exe answers with the prefix's MachineGuid.
  EXPECT_EQ(sys.MachineId().size(), 36u) << sys.MachineId();
  EXPECT_GT(sys.NetworkInterfaceCount(), 0);
  EXPECT_TRUE(sys.DaemonLogDir().ends_with("\\Norvan\\logs")) << sys.DaemonLogDir();
  EXPECT_EQ(kPlatformTexts.platform, "win32");
}

}  // namespace
}  // namespace norvan::desktop
