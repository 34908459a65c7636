// What the Windows tunnel backend does without touching a driver: a missing wintun.dll
// gives a clear error, and inherited descriptors are refused.
#include <gtest/gtest.h>

#include "tun/tun.h"

namespace norvan::tun {
namespace {

TEST(TunWindowsTest, WithoutWintunCreationFailsClearly) {
  // The tests ship no wintun.dll next to them and System32 has none unless the driver was
  // installed separately; only then is there nothing to check here.
  auto dev = CreateTUN("norvantest", kDefaultMTU);
  if (dev) {
    (void)(*dev)->Close();
    GTEST_SKIP() << "wintun.dll is installed on this machine";
  }
  EXPECT_TRUE(dev.error().message().starts_with(
      "unable to load wintun.dll from the program's directory or the system directory: "))
      << dev.error().message();
}

TEST(TunWindowsTest, InheritedDescriptorsAreNotSupported) {
  auto dev = CreateTUNFromFD(3);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "CreateTUNFromFile not supported on Windows");
}

}  // namespace
}  // namespace norvan::tun
