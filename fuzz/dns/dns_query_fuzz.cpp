// DNS messages straight into the proxy's query handling: parsing, the domain match, local
// answers and, for names that are forwarded, the relay through a server that refuses.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& proxy = norvan::fuzzing::FuzzProxy(/*start=*/false);
  std::vector<uint8_t> query(data, data + size);
  (void)proxy.HandleQuery(query);
  return 0;
}
