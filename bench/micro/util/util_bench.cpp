// The checks on the DNS forwarding path: recognising the answer to a forwarded query, and
// reading a packet's destination port.
#include <benchmark/benchmark.h>

#include "util/dns_client.h"
#include "util/util.h"

namespace {

void BM_DNSResponseMatchesQuery(benchmark::State& state) {
  auto query = norvan::util::BuildDNSQuery("printer.office.corp.example.com", norvan::util::kDNSTypeA).value();
  auto response = query;
  response[2] |= 0x80;
  // One answer record naming the question by pointer, as servers send it.
  const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 7};
  response.insert(response.end(), answer, answer + sizeof(answer));
  response[7] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(norvan::util::DNSResponseMatchesQuery(query, response));
}
BENCHMARK(BM_DNSResponseMatchesQuery);

void BM_GetDestPort(benchmark::State& state) {
  std::vector<uint8_t> packet(60, 0);
  packet[0] = 0x45;
  packet[22] = 0;
  packet[23] = 53;
  for (auto _ : state) benchmark::DoNotOptimize(norvan::util::GetDestPort(packet));
}
BENCHMARK(BM_GetDestPort);

}  // namespace
