/*
 * Passes packets between a test and the code under test through two in-memory lists, inbound and
 * written. One condition variable serves both directions: queued packets, injected read errors and
 * closing wake a blocked Read, and writes wake WaitWritten. Each waiter rechecks its own
 * condition, so a wake-up meant for the other is harmless.
 */
#include "fakes/fake_tun_device.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace norvan::fakes {

FakeTunDevice::FakeTunDevice(std::string name, int mtu, int batchSize)
    : name_(std::move(name)), mtu_(mtu), batchSize_(batchSize) {}

FakeTunDevice::~FakeTunDevice() { (void)Close(); }

Result<int> FakeTunDevice::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  std::unique_lock lock(mu_);
  // Counted before blocking, so ReadCalls() shows that a reader has arrived even while nothing is
  // queued.
  ++readCalls_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || readError_ || !inbound_.empty(); });
  // Closing wins over a pending error, and an error wins over queued packets, which stay for the
  // next Read.
  if (closed_) return Fail(ErrEOF());
  if (readError_) {
    Error err = std::move(*readError_);
    readError_.reset();
    return Fail(std::move(err));
  }
  // With 5 packets queued and room for 2, this delivers 2 and leaves 3 in order.
  std::size_t n = std::min({inbound_.size(), bufs.size(), sizes.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = inbound_[i];
    // Returns before the erase below, so the whole batch stays queued, including packets already
    // copied.
    if (bufs[i].size() < static_cast<std::size_t>(offset) + p.size()) return Fail("fake tun: buffer too small");
    if (!p.empty()) std::memcpy(bufs[i].data() + offset, p.data(), p.size());
    sizes[i] = static_cast<int>(p.size());
  }
  inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

Result<int> FakeTunDevice::Write(std::span<std::span<uint8_t>> bufs, int offset) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed());
  if (writeError_) return Fail(*writeError_);
  // The first offset bytes of each buffer are headroom and are not recorded, so offset must not
  // exceed the buffer's size.
  for (auto& b : bufs) written_.emplace_back(b.begin() + offset, b.end());
  cv_.notify_all();
  return static_cast<int>(bufs.size());
}

Result<int> FakeTunDevice::MTU() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed());
  return mtu_;
}

Result<std::string> FakeTunDevice::Name() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed());
  return name_;
}

Status FakeTunDevice::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  // Reached only by the first Close(), since later calls return above.
  events_.Close();
  return {};
}

void FakeTunDevice::QueueInbound(std::vector<uint8_t> packet) {
  // Takes no lock here, because the overload it calls locks mu_, which is not recursive.
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(packet));
  QueueInbound(std::move(one));
}

void FakeTunDevice::QueueInbound(std::vector<std::vector<uint8_t>> packets) {
  std::lock_guard lock(mu_);
  for (auto& p : packets) inbound_.push_back(std::move(p));
  cv_.notify_all();
}

void FakeTunDevice::FailNextRead(Error err) {
  std::lock_guard lock(mu_);
  readError_ = std::move(err);
  cv_.notify_all();
}

void FakeTunDevice::FailWrites(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(err);
}

std::vector<std::vector<uint8_t>> FakeTunDevice::Written() {
  std::lock_guard lock(mu_);
  return written_;
}

std::vector<std::vector<uint8_t>> FakeTunDevice::TakeWritten() {
  std::lock_guard lock(mu_);
  return std::exchange(written_, {});
}

bool FakeTunDevice::WaitWritten(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts only packets written since the last TakeWritten().
  return cv_.wait_for(lock, timeout, [&] { return written_.size() >= n; });
}

bool FakeTunDevice::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeTunDevice::ReadCalls() {
  std::lock_guard lock(mu_);
  return readCalls_;
}

}  // namespace norvan::fakes
