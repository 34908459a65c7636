// The CPU cost of one /status answer with 200 sites: copying the model and encoding it.
#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "status_fixture.h"

namespace norvan::api {
namespace {

std::unique_ptr<API> makeAPI() {
  logger::SetLevel(logger::LogLevel::Error);
  auto api = API::NewAPIStub();
  bench::FillStatus(*api);
  return api;
}

void BM_GetStatus200Sites(benchmark::State& state) {
  auto api = makeAPI();
  for (auto _ : state) benchmark::DoNotOptimize(api->GetStatus());
}
BENCHMARK(BM_GetStatus200Sites);

void BM_EncodeStatus200Sites(benchmark::State& state) {
  auto api = makeAPI();
  StatusResponse s = api->GetStatus();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = EncodeStatus(s);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStatus200Sites);

// What /status costs while nothing changed between polls: the encoded head is reused and
// only the traffic counters are written.
void BM_StatusBodyUnchanged200Sites(benchmark::State& state) {
  auto api = makeAPI();
  for (auto _ : state) benchmark::DoNotOptimize(api->StatusBody());
}
BENCHMARK(BM_StatusBodyUnchanged200Sites);

// The same when a site changed since the last poll.
void BM_StatusBodyChanged200Sites(benchmark::State& state) {
  auto api = makeAPI();
  int i = 0;
  for (auto _ : state) {
    ++i;
    api->UpdatePeerHolepunchStatus(1 + i % 200, i % 2 == 0);
    benchmark::DoNotOptimize(api->StatusBody());
  }
}
BENCHMARK(BM_StatusBodyChanged200Sites);

}  // namespace
}  // namespace norvan::api
