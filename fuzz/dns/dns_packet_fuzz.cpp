// Raw packets into the proxy's packet handler, as the middle device would offer them: the
// header checks of the handler and of the proxy's stack, then the running listener.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& proxy = norvan::fuzzing::FuzzProxy(/*start=*/true);
  std::vector<uint8_t> packet(data, data + size);
  (void)proxy.handlePacket(packet);
  return 0;
}
