// A datagram from the network checked against a query of ours, and the other way round.
#include <cstddef>
#include <cstdint>

#include "util/dns_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto query = norvan::util::BuildDNSQuery("vpn.example.com", norvan::util::kDNSTypeA).value();
  std::span<const uint8_t> input(data, size);
  (void)norvan::util::DNSResponseMatchesQuery(query, input);
  (void)norvan::util::DNSResponseMatchesQuery(input, input);
  return 0;
}
