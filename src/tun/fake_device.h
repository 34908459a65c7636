// An in-memory tunnel device for tests: the test plays the host, sending packets into the
// tunnel (SendFromHost) and taking what the engine wrote (ReceiveToHost).
//
// Threads: any; the queues are Channels.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "tun/device.h"

namespace norvan::tun {

class FakeDevice final : public Device {
 public:
  explicit FakeDevice(std::string name = "fake0", int mtu = 1420, std::size_t queue = 1024)
      : name_(std::move(name)), mtu_(mtu), fromHost_(queue), toHost_(queue), events_(16) {}

  // A packet the host sends into the tunnel (the engine reads it). False when closed or full.
  bool SendFromHost(std::vector<uint8_t> packet) { return fromHost_.TrySend(std::move(packet)); }
  // A packet the engine wrote, waiting up to `timeout`.
  std::optional<std::vector<uint8_t>> ReceiveToHost(Duration timeout) { return toHost_.RecvFor(timeout); }
  void EmitEvent(Event e) { events_.TrySend(e); }
  void SetMTU(int mtu) { mtu_ = mtu; }
  // Packets the engine wrote that did not fit in the queue.
  uint64_t Dropped() const { return dropped_; }

  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override;
  Result<int> MTU() override { return mtu_.load(); }
  Result<std::string> Name() override { return name_; }
  Channel<Event>& Events() override { return events_; }
  int BatchSize() override { return 32; }
  Status Close() override;

 private:
  std::string name_;
  std::atomic<int> mtu_;
  Channel<std::vector<uint8_t>> fromHost_;
  Channel<std::vector<uint8_t>> toHost_;
  Channel<Event> events_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace norvan::tun
