// The configuration side of the WireGuard engine: the text protocol of the cross-platform
// configuration interface ("private_key=...\npublic_key=...\nallowed_ip=...\n"). The engine's
// device implements it; code that only configures peers depends on this interface alone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvan::wg {

class IpcDevice {
 public:
  virtual ~IpcDevice() = default;
  // Applies a "set" text. Errors carry the protocol's errno (see the engine's IpcError).
  virtual Status IpcSet(std::string_view config) = 0;
  // The "get" text of the whole device: device keys, then each peer's keys.
  virtual Result<std::string> IpcGet() = 0;
};

}  // namespace norvan::wg
