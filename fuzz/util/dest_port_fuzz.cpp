// The destination port of an arbitrary packet from the tunnel.
#include <cstddef>
#include <cstdint>

#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = norvan::util::GetDestPort(std::span<const uint8_t>(data, size));
  if (!r.found && r.port != 0) __builtin_trap();
  return 0;
}
