// The middle device's cost per packet on the engine's paths (five filter rules, batches of
// 128 packets, none consumed except the DNS query that the proxy rule takes), and the exit
// node translation's incremental rewrite.
#include <benchmark/benchmark.h>

#include <cstring>

#include "device/middle_device.h"
#include "device/nat.h"
#include "fakes/packets.h"

namespace {

using namespace norvan;
using namespace norvan::device;
using fakes::IP;

constexpr int kBatch = 128;
constexpr int kOffset = 32;

// A tunnel device that produces the same batch on every read and drops what is written:
// the benchmark then measures the middle device, not the device behind it.
class LoopDevice final : public tun::Device {
 public:
  explicit LoopDevice(std::vector<std::vector<uint8_t>> packets) : packets_(std::move(packets)) {}
  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    if (closed_) return Fail(ErrEOF());
    std::size_t n = std::min(bufs.size(), packets_.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(bufs[i].data() + offset, packets_[i].data(), packets_[i].size());
      sizes[i] = static_cast<int>(packets_[i].size());
    }
    return static_cast<int>(n);
  }
  Result<int> Write(std::span<std::span<uint8_t>> bufs, int) override { return static_cast<int>(bufs.size()); }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("bench0"); }
  Channel<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return kBatch; }
  Status Close() override {
    closed_ = true;
    events_.Close();
    return {};
  }

 private:
  std::vector<std::vector<uint8_t>> packets_;
  std::atomic<bool> closed_{false};
  Channel<tun::Event> events_{16};
};

// 128 packets of 1280 bytes to site addresses, one of them a DNS query to the proxy.
std::vector<std::vector<uint8_t>> traffic() {
  std::vector<std::vector<uint8_t>> out;
  std::string payload(1252, 'x');
  for (int i = 0; i < kBatch; ++i) {
    auto dst = i == 7 ? IP("100.64.0.53") : IPAddr::V4(10, 1, 0, static_cast<uint8_t>(i));
    out.push_back(fakes::IPv4UDP(IP("100.64.0.2"), dst, 40000, i == 7 ? 53 : 9000, payload));
  }
  return out;
}

// The five rules a connected client typically has: the DNS proxy, the monitor's stack, the
// exit node monitor and two exit node addresses.
void addRules(MiddleDevice& dev) {
  dev.AddRule(IP("100.64.0.53"), [](std::span<uint8_t>) { return true; });
  dev.AddRule(IP("100.96.0.1"), [](std::span<uint8_t>) { return true; });
  dev.AddRule(IP("100.96.0.2"), [](std::span<uint8_t>) { return true; });
  dev.AddRule(IP("100.64.0.1"), [](std::span<uint8_t>) { return false; });
  dev.AddRule(IP("fd00::53"), [](std::span<uint8_t>) { return true; });
}

struct EngineBuffers {
  EngineBuffers() : storage(kBatch, std::vector<uint8_t>(2048)), sizes(kBatch) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
};

// Engine read: pump thread, queue hand-off, copy into the engine's buffers, filter.
void BM_MiddleDeviceRead(benchmark::State& state) {
  auto dev = NewMiddleDevice(std::make_unique<LoopDevice>(traffic()));
  addRules(*dev);
  EngineBuffers engine;
  int64_t packets = 0;
  for (auto _ : state) {
    auto n = dev->Read(engine.bufs, engine.sizes, kOffset);
    packets += n.value_or(0);
  }
  state.SetItemsProcessed(packets);
  (void)dev->Close();
}
BENCHMARK(BM_MiddleDeviceRead)->UseRealTime();

// Engine write: the downstream filter over the batch, then the inner write.
void BM_MiddleDeviceWrite(benchmark::State& state) {
  auto dev = NewMiddleDevice(std::make_unique<LoopDevice>(std::vector<std::vector<uint8_t>>{}));
  addRules(*dev);
  EngineBuffers engine;
  auto packets = traffic();
  for (int i = 0; i < kBatch; ++i) {
    std::memcpy(engine.storage[i].data() + kOffset, packets[i].data(), packets[i].size());
    engine.bufs[i] = std::span(engine.storage[i]).first(kOffset + packets[i].size());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(dev->Write(engine.bufs, kOffset));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)dev->Close();
}
BENCHMARK(BM_MiddleDeviceWrite);

// The exit node translation of one outbound packet and its reply (a live flow).
void BM_ExitNodeNATRoundTrip(benchmark::State& state) {
  ExitNodeNAT nat;
  const IPAddr host = IP("192.168.1.20"), tunnel = IP("100.64.0.2"), exitNode = IP("100.64.0.1");
  auto out = fakes::IPv4Packet(6, host, exitNode, 40000, 443, std::vector<uint8_t>(1200, 1));
  auto in = fakes::IPv4Packet(6, exitNode, tunnel, 443, 40000, std::vector<uint8_t>(1200, 2));
  auto outTemplate = out, inTemplate = in;
  for (auto _ : state) {
    std::memcpy(out.data() + 12, outTemplate.data() + 12, 4);
    benchmark::DoNotOptimize(nat.FixOutboundSource(out, tunnel));
    std::memcpy(in.data() + 16, inTemplate.data() + 16, 4);
    benchmark::DoNotOptimize(nat.FixInboundDest(in, host));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ExitNodeNATRoundTrip);

// The single-address rewrite alone (header and TCP checksum patches).
void BM_FixIPv4Source(benchmark::State& state) {
  auto p = fakes::IPv4Packet(6, IP("192.168.1.20"), IP("100.64.0.1"), 40000, 443, std::vector<uint8_t>(1200, 1));
  const IPAddr a = IP("100.64.0.2"), b = IP("192.168.1.20");
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(FixIPv4Source(p, flip ? a : b));
  }
}
BENCHMARK(BM_FixIPv4Source);

}  // namespace
