// The packet toolkit on the per-packet path:
//   ChecksumAdd/N          the Internet checksum kept (native-order 32-bit words, four at a
//                          time, one byte swap at the end)
//   WordwiseChecksumAdd/N  the other form the code base had (one big-endian 32-bit word at a
//                          time), kept here as the measured alternative
//   IPHeaderParse          fixed header, destination and protocol of an IPv4 packet
//   DestinationPortOf      down to the transport header's destination port
// N is the length summed: an IPv4 header, a small packet, a full tunnel packet.
// Run: build/bin/bench_packet
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "packet/checksum.h"
#include "packet/headers.h"

namespace norvan::packet {
namespace {

uint64_t wordwiseChecksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += __builtin_bswap32(w);
  }
  if (n >= 2) {
    sum += static_cast<uint32_t>(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

std::vector<uint8_t> bytes(std::size_t n) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

template <uint64_t (*Add)(uint64_t, std::span<const uint8_t>)>
void checksum(benchmark::State& state) {
  auto data = bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(ChecksumFinish(Add(0, data)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_ChecksumAdd(benchmark::State& state) { checksum<ChecksumAdd>(state); }
void BM_WordwiseChecksumAdd(benchmark::State& state) { checksum<wordwiseChecksumAdd>(state); }
BENCHMARK(BM_ChecksumAdd)->Arg(20)->Arg(64)->Arg(1400);
BENCHMARK(BM_WordwiseChecksumAdd)->Arg(20)->Arg(64)->Arg(1400);

std::vector<uint8_t> udp4() {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x45;
  p[ipv4::kProtocol] = kProtoUDP;
  Store16(p.data() + ipv4::kTotalLength, 60);
  p[ipv4::kDestination] = 10;
  Store16(p.data() + 20 + udp::kDestinationPort, 53);
  return p;
}

void BM_IPHeaderParse(benchmark::State& state) {
  auto p = udp4();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data());
    auto ip = IPHeader::Parse(p);
    benchmark::DoNotOptimize(ip->DestinationBytes());
    benchmark::DoNotOptimize(ip->Protocol());
  }
}
BENCHMARK(BM_IPHeaderParse);

void BM_DestinationPortOf(benchmark::State& state) {
  auto p = udp4();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(DestinationPortOf(p));
  }
}
BENCHMARK(BM_DestinationPortOf);

}  // namespace
}  // namespace norvan::packet
