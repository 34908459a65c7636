// A log call below the threshold must cost a load and a compare, nothing more; a ring push
// copies one entry into storage allocated at start.
#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "logger/ring.h"

namespace {

using namespace norvan::logger;

void BM_LogBelowThreshold(benchmark::State& state) {
  Logger log(std::make_shared<StringWriter>(), false);
  log.SetLevel(LogLevel::Info);
  int n = 0;
  for (auto _ : state) {
    log.Debug("peer {} endpoint {} rx {}", "site-1", "192.0.2.1:51820", ++n);
  }
}
BENCHMARK(BM_LogBelowThreshold);

void BM_RingPush(benchmark::State& state) {
  LogRingBuffer ring(1000);
  const std::string msg = "websocket: received message type client/wg/peer/add";
  for (auto _ : state) {
    ring.Push("info", msg);
  }
}
BENCHMARK(BM_RingPush);

}  // namespace
