// An in-memory tunnel device for unit tests of whatever runs on a tun::Device (the middle
// device, the engine). The test plays the host: QueueInbound makes packets appear as if the
// host had sent them into the tunnel interface, and Written() shows what reached the host.
//
// Threads: any; one mutex guards everything. Read blocks until packets are queued or the
// device closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "tun/device.h"

namespace norvan::fakes {

class FakeTunDevice final : public tun::Device {
 public:
  explicit FakeTunDevice(std::string name = "fake0", int mtu = 1420, int batchSize = 1);
  ~FakeTunDevice() override;

  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override;
  Channel<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return batchSize_; }
  Status Close() override;

  // Packets the host sends into the tunnel; one Read returns up to its buffer count of them.
  void QueueInbound(std::vector<uint8_t> packet);
  void QueueInbound(std::vector<std::vector<uint8_t>> packets);
  // Makes the next Read return this error (once).
  void FailNextRead(Error err);
  // Makes every Write fail with this error until cleared.
  void FailWrites(std::optional<Error> err);
  void SendEvent(tun::Event e) { events_.TrySend(e); }

  // Packets written towards the host, in order; TakeWritten also forgets them.
  std::vector<std::vector<uint8_t>> Written();
  std::vector<std::vector<uint8_t>> TakeWritten();
  // Waits until at least n packets were written; false on timeout.
  bool WaitWritten(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool IsClosed();
  int ReadCalls();

 private:
  const std::string name_;
  const int mtu_;
  const int batchSize_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> inbound_;
  std::vector<std::vector<uint8_t>> written_;
  std::optional<Error> readError_;
  std::optional<Error> writeError_;
  bool closed_ = false;
  int readCalls_ = 0;
  Channel<tun::Event> events_{16};
};

}  // namespace norvan::fakes
