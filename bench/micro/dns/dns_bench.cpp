// The DNS proxy's answer path, measured from the middle device's packet handler to the reply
// written to the tunnel device: a locally answered A query (one at a time for latency, 32 in
// flight for throughput) and a query forwarded to a resolver on loopback; and the answer
// computation alone, without the threads.
//
// Run pinned to one core to get the one-core figures:
//   taskset -c 0 build/bin/bench_dns
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"
#include "netstack/packet.h"
#include "util/dns_client.h"

namespace {

using namespace norvan;
using Clock = std::chrono::steady_clock;

// The tunnel device: counts what is written towards the host and wakes a waiter.
class CountingDevice final : public tun::Device {
 public:
  Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, int) override {
    closed_.wait(false);
    return Fail(ErrEOF());
  }
  Result<int> Write(std::span<std::span<uint8_t>> bufs, int) override {
    // Wake the waiter only when its target is reached, so that the benchmark's own thread
    // does not add a wake-up per reply.
    if (written_.fetch_add(bufs.size()) + bufs.size() >= target_.load()) written_.notify_all();
    return static_cast<int>(bufs.size());
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("bench0"); }
  Channel<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return 1; }
  Status Close() override {
    closed_ = true;
    closed_.notify_all();
    return {};
  }
  uint64_t Written() const { return written_.load(); }
  void WaitWritten(uint64_t n) {
    target_.store(n);
    for (uint64_t w = written_.load(); w < n; w = written_.load()) written_.wait(w);
  }

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> target_{0};
  std::atomic<bool> closed_{false};
  Channel<tun::Event> events_{1};
};

// A resolver on 127.0.0.1 that answers every query with its own header and question.
class LoopbackResolver {
 public:
  LoopbackResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      uint8_t buf[2048];
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 12) continue;
        buf[2] |= 0x80;
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  ~LoopbackResolver() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// An IPv4/UDP packet from the host to the proxy address, port 53, with valid checksums.
std::vector<uint8_t> QueryPacket(std::span<const uint8_t> dns, uint16_t sport) {
  using namespace netstack;
  IPAddr src = *IPAddr::Parse("100.64.0.2"), dst = *IPAddr::Parse("100.90.0.1");
  std::vector<uint8_t> p(kIPv4HeaderLen + kUDPHeaderLen + dns.size());
  WriteIPHeader(p, src, dst, kProtoUDP, kUDPHeaderLen + dns.size(), 1);
  uint8_t* u = p.data() + kIPv4HeaderLen;
  Store16(u, sport);
  Store16(u + 2, 53);
  Store16(u + 4, static_cast<uint16_t>(kUDPHeaderLen + dns.size()));
  std::copy(dns.begin(), dns.end(), u + kUDPHeaderLen);
  uint64_t sum = PseudoHeaderSum(src, dst, kProtoUDP, static_cast<uint32_t>(kUDPHeaderLen + dns.size()));
  Store16(u + 6, ChecksumFinish(ChecksumAdd(sum, {u, kUDPHeaderLen + dns.size()})));
  return p;
}

struct Rig {
  explicit Rig(std::vector<std::string> upstream) {
    logger::SetLevel(logger::LogLevel::Error);
    auto dev = std::make_unique<CountingDevice>();
    device = dev.get();
    md = device::NewMiddleDevice(std::move(dev));
    proxy = std::move(*dns::DNSProxy::NewDNSProxy(md, 1420, "100.90.0.0/24", std::move(upstream), false, "",
                                                  {"*.corp"}, {}));
    (void)proxy->AddDNSRecord("app.corp", *IPAddr::Parse("10.1.0.5"), 0);
    (void)proxy->Start();
  }
  ~Rig() {
    proxy.reset();
    (void)md->Close();
  }
  CountingDevice* device;
  std::shared_ptr<device::MiddleDevice> md;
  std::unique_ptr<dns::DNSProxy> proxy;
};

void ReportLatency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One query at a time: handler to reply on the tunnel device.
void BM_LocalAnswerLatency(benchmark::State& state) {
  Rig rig({"127.0.0.1:1"});
  auto query = *util::BuildDNSQuery("app.corp", 1);
  auto packet = QueryPacket(query, 50000);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  uint64_t expected = rig.device->Written();
  for (auto _ : state) {
    auto start = Clock::now();
    rig.proxy->handlePacket(packet);
    rig.device->WaitWritten(++expected);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  ReportLatency(state, micros);
}
BENCHMARK(BM_LocalAnswerLatency)->UseRealTime()->MinTime(2.0);

// 32 queries in flight: the throughput of the answer path.
void BM_LocalAnswerThroughput(benchmark::State& state) {
  constexpr int kWindow = 32;
  Rig rig({"127.0.0.1:1"});
  auto query = *util::BuildDNSQuery("app.corp", 1);
  auto packet = QueryPacket(query, 50000);
  uint64_t expected = rig.device->Written();
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) rig.proxy->handlePacket(packet);
    expected += kWindow;
    rig.device->WaitWritten(expected);
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
}
BENCHMARK(BM_LocalAnswerThroughput)->UseRealTime()->MinTime(2.0);

// The answer alone, on the calling thread: parse, match, store lookup, ldns build and pack.
void BM_LocalAnswerCompute(benchmark::State& state) {
  Rig rig({"127.0.0.1:1"});
  auto query = *util::BuildDNSQuery("app.corp", 1);
  for (auto _ : state) benchmark::DoNotOptimize(rig.proxy->HandleQuery(query));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalAnswerCompute);

// A query the proxy forwards to a resolver on loopback (a thread per forwarded query, a
// fresh UDP socket per exchange), one at a time.
void BM_ForwardedQueryLatency(benchmark::State& state) {
  LoopbackResolver resolver;
  Rig rig({resolver.Addr()});
  auto query = *util::BuildDNSQuery("app.corp", 15);  // MX: never answered locally
  auto packet = QueryPacket(query, 50000);
  std::vector<double> micros;
  micros.reserve(1 << 18);
  uint64_t expected = rig.device->Written();
  for (auto _ : state) {
    auto start = Clock::now();
    rig.proxy->handlePacket(packet);
    rig.device->WaitWritten(++expected);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  ReportLatency(state, micros);
}
BENCHMARK(BM_ForwardedQueryLatency)->UseRealTime()->MinTime(2.0);

}  // namespace
