// The packet device the WireGuard engine runs on, placed between it and the real tunnel
// interface. On the way it
//   - offers each packet, in both directions, to the filter rules registered for its
//     destination address (the DNS proxy, the monitor's stack and the exit node code take
//     their packets out of the stream this way);
//   - lets the daemon inject packets that the engine reads as if the host had sent them
//     (InjectOutbound) and write packets straight to the host (WriteToTun);
//   - keeps hole-punch test packets from crossing in either direction;
//   - survives the replacement of the inner device (AddDevice): the engine never sees a
//     Down event from it, and I/O that fails because the old inner device closed is retried
//     on the new one.
//
// Threads: the engine's read task (Read), its write tasks (Write), and per inner device a
// pump thread (inner Read into readCh) and an event forwarding thread, both owned by the
// inner device's wrapper and joined when it closes. Any thread may call AddRule,
// RemoveRule, InjectOutbound, WriteToTun and AddDevice.
//
// Locks: mu_ guards the device list and is never held during device I/O; rulesMu_ guards
// the pointer to the immutable rule list, which readers copy, so handlers run with no lock
// held and rule changes take effect from the next batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"
#include "tun/device.h"

namespace norvan::device {

// Gets a packet (from its IP header on) and returns true when it consumed it. It may change
// the packet in place. It runs on the engine's read or write task and must not block.
using PacketHandler = std::function<bool(std::span<uint8_t> packet)>;

struct FilterRule {
  IPAddr DestIP;  // compared exactly: an IPv4 rule never matches an IPv4-mapped IPv6 address
  PacketHandler Handler;
};

class MiddleDevice final : public tun::Device {
 public:
  // Headroom the pump leaves in front of each packet it reads from the inner device.
  static constexpr int kPumpOffset = 16;
  // The pump's buffer per packet: at least kPumpBufferSize, more for a larger MTU.
  static constexpr int kPumpBufferSize = 2048;
  static constexpr int kMaxPumpBufferSize = 65535 + kPumpOffset;
  static int PumpBufferSize(int mtu);

  MiddleDevice();
  ~MiddleDevice() override;
  MiddleDevice(const MiddleDevice&) = delete;
  MiddleDevice& operator=(const MiddleDevice&) = delete;

  // tun::Device, for the engine.
  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override;
  Channel<tun::Event>& Events() override { return events_; }
  int BatchSize() override;
  Status Close() override;

  // Makes `device` the inner device and closes the previous one after the switch. On a
  // closed middle device the given device is closed at once. The middle device owns its
  // inner devices.
  void AddDevice(std::unique_ptr<tun::Device> device);

  // Rules are tried in the order added; several may share an address.
  void AddRule(const IPAddr& dest, PacketHandler handler);
  // Removes every rule for `dest`.
  void RemoveRule(const IPAddr& dest);

  // Queues a packet (from its IP header on) for the engine to read as if the host had sent
  // it. Dropped when 100 are already waiting or the device is closed.
  void InjectOutbound(std::vector<uint8_t> packet);

  // Writes packets to the host without rules or the magic guard; retried like Write while
  // the inner device is being replaced.
  Result<int> WriteToTun(std::span<std::span<uint8_t>> bufs, int offset);

  // How long the pump goes without a batch before the pooled batches are freed.
  static constexpr Duration kIdleTrimAfter = std::chrono::seconds(15);
  // Frees the pooled pump batches (free ones only: none is being read into or read from)
  // when no batch was pumped in the kIdleTrimAfter before `now`, so that a tunnel resting
  // after a burst does not keep their pages. Returns how many it freed. A timer calls it
  // every kIdleTrimAfter; the pump allocates afresh when traffic returns.
  std::size_t TrimIdleBuffers(MonoTime now);

 private:
  class CloseAwareDevice;
  struct ReadBatch;
  using DevicePtr = std::shared_ptr<CloseAwareDevice>;
  using RulesPtr = std::shared_ptr<const std::vector<FilterRule>>;

  // The current inner device, waiting for one while there is none; nullptr once closed.
  DevicePtr waitForDevice();
  DevicePtr currentDevice();
  RulesPtr rules() const;
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

  // Moves up to bufs.size() packets of a pump batch into the engine's buffers.
  int takeBatch(const ReadBatch& batch, std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset);
  // Drops leaked magic packets and consumed packets, keeping the rest in order at the front.
  int filterInbound(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset, int n);
  Result<int> writeToInner(std::span<std::span<uint8_t>> bufs, int offset, bool filter);

  void pump(CloseAwareDevice* dev);
  std::unique_ptr<ReadBatch> newBatch(int batchSize, int bufferSize);
  void recycleBatch(std::unique_ptr<ReadBatch> batch);

  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<DevicePtr> devices_;  // the last one is current; AddDevice keeps exactly one

  mutable std::shared_mutex rulesMu_;
  RulesPtr rules_;

  Channel<std::unique_ptr<ReadBatch>> readCh_;  // capacity 16, set in the constructor
  Channel<std::vector<uint8_t>> injectCh_{100};
  Channel<tun::Event> events_{16};
  // Watches readCh_ and injectCh_ so Read can wait for either without a Selector per call.
  std::shared_ptr<Signal> readReady_ = std::make_shared<Signal>();
  bool preferInjected_ = false;  // alternates the queue Read looks at first (Read is serial)

  std::atomic<bool> closed_{false};

  // Pump batches the reader has emptied, shared with the trim timer, which holds it weakly
  // so that the device's end also ends the timer.
  struct BatchPool;
  std::shared_ptr<BatchPool> pool_;
};

// A middle device with `device` (if any) as its inner device. Shared: the tunnel client and
// the engine both hold it, and packet handlers are registered from several components.
std::shared_ptr<MiddleDevice> NewMiddleDevice(std::unique_ptr<tun::Device> device = nullptr);

}  // namespace norvan::device
