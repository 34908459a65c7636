// The packet device interface between a layer-3 tunnel interface and the WireGuard engine.
// The Linux TUN device, the in-memory fake and the middle device all implement it; the
// engine reads packets the host sent into the tunnel and writes decrypted packets back.
//
// Buffers: each packet lives in its own buffer starting at `offset` (headroom for the
// engine's transport header). Read fills bufs[i] from offset and sets sizes[i]; Write sends
// bufs[i][offset..end). Devices may be called from several threads; Read from one at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/error.h"

namespace norvan::tun {

enum class Event : int {
  Up = 1 << 0,
  Down = 1 << 1,
  MTUUpdate = 1 << 2,
};

class Device {
 public:
  virtual ~Device() = default;

  // Blocks until at least one packet is available; returns how many were read (possibly
  // 0 when all were dropped). An error of kind EndOfFile means the device has closed.
  virtual Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) = 0;
  // Writes every packet; returns how many were written. Packets may be changed in place.
  virtual Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Up, Down and MTU events for the engine; closed when the device closes.
  virtual Channel<Event>& Events() = 0;
  // How many packets one Read or Write handles at most.
  virtual int BatchSize() = 0;
  virtual Status Close() = 0;
  // The underlying descriptor, or -1; nothing relies on it.
  virtual int File() { return -1; }
};

}  // namespace norvan::tun
