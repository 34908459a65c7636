/*
 * Asks the kernel for the calling thread's capability sets and fails unless the effective one
 * holds CAP_NET_ADMIN.
 */
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "device/permissions.h"
#include "logger/logger.h"

namespace norvan::device {

Status CheckNativeInterfacePermissions() {
  logger::Debug("Checking native TUN interface permissions on Linux");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return Fail(ErrnoError("capget", errno));
  // Each data element holds 32 capabilities: CAP_NET_ADMIN is 12, so it is bit 12 of element 0.
  if ((data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) == 0) {
    return Fail(
        "insufficient permissions to create native TUN interface: process lacks CAP_NET_ADMIN (root privileges "
        "required)");
  }
  return {};
}

}  // namespace norvan::device
