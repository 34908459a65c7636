// Whether this process may create the native tunnel interface, checked before the tunnel
// client tries to, so that a missing privilege gives a clear error instead of a failed
// device creation halfway through a connect. Backends: permissions_linux.cpp (the process
// needs CAP_NET_ADMIN in its effective set).
#pragma once

#include "base/error.h"

namespace norvan::device {

Status CheckNativeInterfacePermissions();

}  // namespace norvan::device
