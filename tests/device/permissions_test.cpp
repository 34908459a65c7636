/*
 * Pins the TUN permission check to the process's effective capabilities. A run without root checks
 * the exact refusal text and skips the rest; a root run expects success, then forks a child that
 * gives up one capability and reports through its exit status.
 */
#include "device/permissions.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvan::device {
namespace {

TEST(PermissionsTest, NeedsNetAdminInTheEffectiveSet) {
  if (geteuid() != 0) {
    auto st = CheckNativeInterfacePermissions();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "insufficient permissions to create native TUN interface: process lacks CAP_NET_ADMIN (root privileges "
              "required)");
    GTEST_SKIP() << "the granted case needs root";
  }
  ASSERT_TRUE(CheckNativeInterfacePermissions());

  // A child that drops CAP_NET_ADMIN from its effective set is refused.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    // Capability sets are split into 32-bit words: CAP_NET_ADMIN is 12, so this clears bit 12 of
    // word 0. The permitted set is left alone, so holding it there is not enough.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(3);
    auto st = CheckNativeInterfacePermissions();
    _exit(!st && st.error().message().starts_with("insufficient permissions") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace norvan::device
