// A tunnel for the monitor's tests: a middle device whose inner device is the in-memory
// tunnel fake. A thread plays the WireGuard engine: it reads what the middle device lets
// through towards the sites (the host's packets and the monitor's injected ones) and hands
// each to the test's site, whose answers come back through the middle device as if the
// engine had decrypted them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device/middle_device.h"
#include "fakes/fake_tun_device.h"
#include "fakes/packets.h"
#include "peers/monitor/probe.h"

namespace norvan::peers::monitor::testing {

using Bytes = std::vector<uint8_t>;

// A site's answers to one packet from the client.
using Site = std::function<std::vector<Bytes>(const Bytes& packet)>;

class TunnelHarness {
 public:
  TunnelHarness() {
    auto fake = std::make_unique<fakes::FakeTunDevice>();
    host_ = fake.get();
    md_ = device::NewMiddleDevice(std::move(fake));
    engine_ = std::jthread([this] { runEngine(); });
  }
  ~TunnelHarness() { (void)md_->Close(); }

  const std::shared_ptr<device::MiddleDevice>& Middle() const { return md_; }
  void SetSite(Site site) {
    std::lock_guard lock(mu_);
    site_ = std::move(site);
  }
  // A packet from a site, through the engine towards the host (the rules see it first).
  void FromSite(Bytes packet) {
    packet.insert(packet.begin(), 16, 0);
    std::span<uint8_t> bufs[1] = {std::span<uint8_t>(packet)};
    (void)md_->Write(bufs, 16);
  }
  std::vector<Bytes> ToHost() { return host_->Written(); }
  std::size_t ToEngineCount() {
    std::lock_guard lock(mu_);
    return toEngine_;
  }

 private:
  void runEngine() {
    std::vector<Bytes> storage(4, Bytes(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(4);
    for (;;) {
      auto n = md_->Read(bufs, sizes, 16);
      if (!n) return;
      for (int i = 0; i < *n; ++i) {
        Bytes packet(storage[i].begin() + 16, storage[i].begin() + 16 + sizes[i]);
        Site site;
        {
          std::lock_guard lock(mu_);
          ++toEngine_;
          site = site_;
        }
        if (site) {
          for (auto& answer : site(packet)) FromSite(std::move(answer));
        }
      }
    }
  }

  fakes::FakeTunDevice* host_;
  std::shared_ptr<device::MiddleDevice> md_;
  std::mutex mu_;
  Site site_;
  std::size_t toEngine_ = 0;
  std::jthread engine_;
};

// The UDP payload, ports and addresses of an IPv4 UDP packet (no options).
struct UDPView {
  IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  Bytes payload;
};
inline std::optional<UDPView> ParseUDP(const Bytes& p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
  UDPView v;
  v.src = IPAddr::FromV4Bytes(p.data() + 12);
  v.dst = IPAddr::FromV4Bytes(p.data() + 16);
  v.sport = fakes::get16(p, 20);
  v.dport = fakes::get16(p, 22);
  v.payload.assign(p.begin() + 28, p.end());
  return v;
}

// A site's probe responder: echoes requests to `address:port` as responses.
inline Site ProbeResponder(IPAddr address, uint16_t port, std::atomic<int>* requests = nullptr) {
  return [address, port, requests](const Bytes& packet) -> std::vector<Bytes> {
    auto udp = ParseUDP(packet);
    if (!udp || udp->dst != address || udp->dport != port || udp->payload.size() != kProbeSize ||
        udp->payload[4] != kProbeRequest) {
      return {};
    }
    if (requests) ++*requests;
    udp->payload[4] = kProbeResponse;
    std::string_view body(reinterpret_cast<const char*>(udp->payload.data()), udp->payload.size());
    return {fakes::IPv4UDP(udp->dst, udp->src, udp->dport, udp->sport, body)};
  };
}

}  // namespace norvan::peers::monitor::testing
