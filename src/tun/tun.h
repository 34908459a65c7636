// Creating tunnel devices. The platform backend (tun_linux.cpp: /dev/net/tun with
// IFF_TUN|IFF_NO_PI) implements tun::Device; reads are batched by draining the descriptor
// without blocking once the first packet is there.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "tun/device.h"

namespace norvan::tun {

inline constexpr int kDefaultMTU = 1420;

struct TUNOptions {
  // Let the kernel pass TCP super-packets and unfinished checksums (virtio-net header,
  // TSO and checksum offload); the device segments on read and coalesces on write, so
  // callers always see ordinary packets. Falls back silently where the kernel refuses.
  bool offload = true;
};

// Creates a layer-3 tunnel interface. `name` may be empty or a pattern such as "norvan%d";
// Name() reports what the system gave. The interface's MTU is set to `mtu`. Up, Down and
// MTU changes of the interface arrive on Events(); an interface that is already up reports
// Up at once.
Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, TUNOptions options = {});

// Wraps an inherited tunnel descriptor (the device takes it over and closes it).
Result<std::unique_ptr<Device>> CreateTUNFromFD(int fd);

}  // namespace norvan::tun
