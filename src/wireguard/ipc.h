// The configuration side of the WireGuard engine: the text protocol of the cross-platform
// configuration interface ("private_key=...\npublic_key=...\nallowed_ip=...\n"). The engine's
// device implements it; code that only configures peers depends on this interface alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvan::wg {

// The protocol's error numbers, sent negated in "errno=" replies (Linux values on every
// platform, as the protocol defines them).
enum class IpcErrorCode : int64_t {
  IO = -5,          // EIO
  Invalid = -22,    // EINVAL
  Unknown = -55,    // ENOANO: a failure without a more precise number
  Protocol = -71,   // EPROTO: a line that is not key=value
  PortInUse = -98,  // EADDRINUSE
};

// Payload of the errors IpcSet and IpcGet return.
struct IpcError : ErrorPayload {
  explicit IpcError(IpcErrorCode c) : code(c) {}
  IpcErrorCode code;
};

inline Error MakeIpcError(IpcErrorCode code, std::string text) {
  return Error(std::move(text)).WithPayload(IpcError(code));
}
// The errno of a failed IpcSet or IpcGet; Unknown when the error carries none.
inline int64_t IpcErrno(const Error& err) {
  const IpcError* e = err.As<IpcError>();
  return static_cast<int64_t>(e ? e->code : IpcErrorCode::Unknown);
}

class IpcDevice {
 public:
  virtual ~IpcDevice() = default;
  // Applies a "set" text. Errors carry the protocol's errno (see the engine's IpcError).
  virtual Status IpcSet(std::string_view config) = 0;
  // The "get" text of the whole device: device keys, then each peer's keys.
  virtual Result<std::string> IpcGet() = 0;
};

}  // namespace norvan::wg
