// A DNS proxy for the fuzz targets: a middle device whose inner device swallows what it is
// given, private records under *.corp, and servers that refuse at once (127.0.0.1:1), so
// that forwarded queries end quickly.
#pragma once

#include <condition_variable>
#include <mutex>

#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"

namespace norvan::fuzzing {

class SinkDevice final : public tun::Device {
 public:
  Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, int) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(ErrEOF());
  }
  Result<int> Write(std::span<std::span<uint8_t>> bufs, int) override { return static_cast<int>(bufs.size()); }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("sink0"); }
  Channel<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return 1; }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  Channel<tun::Event> events_{1};
};

inline dns::DNSProxy& FuzzProxy(bool start) {
  static dns::DNSProxy* proxy = [start] {
    logger::SetLevel(logger::LogLevel::Fatal);  // per-input log lines would only slow the run
    auto md = device::NewMiddleDevice(std::make_unique<SinkDevice>());
    auto p = dns::DNSProxy::NewDNSProxy(md, 1420, "100.90.0.0/24", {"127.0.0.1:1"}, false, "",
                                        {"*.corp", "*.in-addr.arpa"}, {"127.0.0.1:1"});
    auto* raw = p->release();
    (void)raw->AddDNSRecord("app.corp", *IPAddr::Parse("10.1.0.5"), 7);
    (void)raw->AddDNSRecord("app.corp", *IPAddr::Parse("fd00::5"), 7);
    (void)raw->AddDNSRecord("*.wild.corp", *IPAddr::Parse("10.1.0.6"), 0);
    raw->SetJITHandler([](int) {});
    if (start) (void)raw->Start();
    return raw;
  }();
  return *proxy;
}

}  // namespace norvan::fuzzing
