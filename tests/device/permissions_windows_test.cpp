#include <gtest/gtest.h>

#include "device/permissions.h"

namespace norvan::device {
namespace {

// An elevated process (a service, an administrator's elevated console, Wine) may create the
// adapter; any other gets the one error the tunnel start reports.
TEST(PermissionsWindowsTest, ElevatedOrTheExactRefusal) {
  auto st = CheckNativeInterfacePermissions();
  if (!st) {
    EXPECT_EQ(st.error().message(),
              "insufficient permissions to create native Wintun interface: process is not elevated (administrator "
              "privileges required)");
  }
  // A second check answers the same: nothing is cached or consumed.
  EXPECT_EQ(static_cast<bool>(CheckNativeInterfacePermissions()), static_cast<bool>(st));
}

}  // namespace
}  // namespace norvan::device
