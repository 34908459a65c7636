/*
 * Keeps one steady tunnel device in front of the engine while the real, inner device behind it can
 * be replaced. Each inner device has a pump thread that reads batches into a queue; Read takes
 * from that queue or from the injected packets, filters them and copies them to the engine, while
 * Write filters and passes packets to the current inner device. The device list, the filter rules
 * and the batch pool each have their own lock. AddDevice publishes the new device before closing
 * the old one, so calls that fail on the old one can retry on the new. Close ends the threads
 * first and the queues after them.
 */
#include "device/middle_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/timer.h"
#include "device/ip_packet.h"
#include "logger/logger.h"

namespace norvan::device {
namespace {

// How long a read or write waits before retrying on an inner device that closed because it
// is being replaced.
constexpr auto kReplaceRetryDelay = std::chrono::milliseconds(1);
// Emptied pump batches kept for reuse (256 KiB each at a batch size of 128): enough for a
// reader that keeps up; a burst beyond it allocates, and an idle daemon holds at most these.
constexpr std::size_t kBatchPoolSize = 4;

// Does no checks itself; takeBatch tests the size against the buffer first.
std::span<uint8_t> packetAt(std::span<uint8_t> buf, int offset, int size) {
  return buf.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

// Compares by subtraction after offset is known to be within the buffer, so nothing can wrap
// around. With 1500 bytes and offset 16, a size of 1484 fits and 1485 does not.
bool fits(std::span<uint8_t> buf, int offset, std::size_t size) {
  return offset >= 0 && static_cast<std::size_t>(offset) <= buf.size() &&
         buf.size() - static_cast<std::size_t>(offset) >= size;
}

// True when the packet may go on: not a leaked test packet and not consumed by a rule.
bool passes(std::span<uint8_t> packet, const std::vector<FilterRule>& rules) {
  // Tested before the rules, so a handler does not see a leaked test packet and the check holds
  // with no rules set.
  if (IsLeakedMagicPacket(packet)) return false;
  if (rules.empty()) return true;
  auto dest = packet::DestinationOf(packet);
  // A packet whose destination cannot be read matches no rule and goes on.
  if (!dest) return true;
  // Rules run in the order they were added. A handler that returns true consumes the packet and
  // ends the search; one that returns false lets later rules for the same address see it.
  for (const auto& rule : rules) {
    if (rule.DestIP == *dest && rule.Handler && rule.Handler(packet)) return false;
  }
  return true;
}

}  // namespace

// One batch read from the inner device by its pump: batch-size buffers of bufferSize bytes
// (PumpBufferSize of the inner device's MTU), each packet at kPumpOffset.
struct MiddleDevice::ReadBatch {
  // All buffers share one allocation, cut into equal spans: with 2048-byte buffers, buffer 3
  // starts at byte 6144. The spans point into storage, so they are valid only as long as the
  // batch.
  ReadBatch(int batchSize, int bufferSize)
      : capacity(batchSize),
        bufferSize(bufferSize),
        storage(new uint8_t[static_cast<std::size_t>(batchSize) * static_cast<std::size_t>(bufferSize)]),
        bufs(static_cast<std::size_t>(batchSize)),
        sizes(static_cast<std::size_t>(batchSize)) {
    for (int i = 0; i < batchSize; ++i) {
      bufs[static_cast<std::size_t>(i)] = std::span<uint8_t>(
          storage.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(bufferSize),
          static_cast<std::size_t>(bufferSize));
    }
  }
  int capacity;
  int bufferSize;
  std::unique_ptr<uint8_t[]> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  // How many entries of sizes and bufs are filled; later entries may hold leftovers from an
  // earlier use.
  int n = 0;
  // Set when the read failed, with n left at 0; this is how the pump's error reaches Read.
  std::optional<Error> err;
};

// One inner device with its close flag, its pump thread and its event forwarding thread.
// Closing it closes the inner device and joins both threads.
class MiddleDevice::CloseAwareDevice {
 public:
  explicit CloseAwareDevice(std::unique_ptr<tun::Device> inner)
      : inner_(std::move(inner)), closeSignal_(WithCancel(Context::Background())) {}
  ~CloseAwareDevice() { (void)Close(); }

  // Both threads use raw pointers to this wrapper and its owner, so Close has to join them before
  // either goes away.
  void Start(MiddleDevice* owner) {
    forwarder_ = std::thread([this, owner] { forwardEvents(owner->events_); });
    pump_ = std::thread([this, owner] { owner->pump(this); });
  }

  Status Close() {
    // Only the first call does the work; a later one returns success at once, even while the first
    // is still joining.
    if (closeStarted_.exchange(true)) return {};
    // The order matters. The flag comes first, so a read that ends because of the close is
    // recognised as such; the cancel ends waits on full queues; closing the inner device ends a
    // blocked read. Only then can the joins finish, and they must not run on either of the two
    // threads.
    isClosed_.store(true, std::memory_order_release);
    closeSignal_.cancel();
    Status st = inner_->Close();
    if (forwarder_.joinable()) forwarder_.join();
    if (pump_.joinable()) pump_.join();
    return st;
  }

  bool IsClosed() const { return isClosed_.load(std::memory_order_acquire); }
  tun::Device& inner() { return *inner_; }
  const ContextPtr& closeSignal() const { return closeSignal_.ctx; }

 private:
  // Passes the inner device's events on, except Down: losing or replacing an inner device
  // must not take the engine's device down.
  void forwardEvents(Channel<tun::Event>& out) {
    std::optional<tun::Event> event;
    bool innerClosed = false;
    Selector sel;
    sel.OnRecv<tun::Event>(inner_->Events(), [&](std::optional<tun::Event> e) {
      event = e;
      innerClosed = !e;
    });
    for (;;) {
      if (sel.Wait(closeSignal_.ctx) != Selector::Ready || innerClosed) return;
      // Only the Down bit is removed: an event that combines Down with another bit goes on with
      // the other one, and Down alone becomes 0 and is skipped.
      int bits = static_cast<int>(*event) & ~static_cast<int>(tun::Event::Down);
      if (bits == 0) continue;
      // The close signal also ends this wait, so a full event queue cannot hold up the join in
      // Close.
      if (!out.Send(static_cast<tun::Event>(bits), closeSignal_.ctx)) return;
    }
  }

  std::unique_ptr<tun::Device> inner_;
  CancelableContext closeSignal_;
  std::atomic<bool> isClosed_{false};
  std::atomic<bool> closeStarted_{false};
  std::thread forwarder_;
  std::thread pump_;
};

struct MiddleDevice::BatchPool {
  std::mutex mu;
  std::vector<std::unique_ptr<ReadBatch>> batches;
  std::atomic<int64_t> lastPumpNs{0};  // when the pump last got a batch, MonoTime ns

  // Frees the pooled batches when the pump has been quiet; outside the lock.
  std::size_t TrimIdle(MonoTime now) {
    // Relaxed order is enough, as the time is only a hint about idleness and guards no other data.
    if (now.time_since_epoch().count() - lastPumpNs.load(std::memory_order_relaxed) < kIdleTrimAfter.count()) return 0;
    std::vector<std::unique_ptr<ReadBatch>> idle;
    {
      std::lock_guard lock(mu);
      // The swap keeps the lock short; the buffers are freed when idle goes out of scope, so the
      // pump and Read need not wait for that.
      idle.swap(batches);
    }
    return idle.size();
  }

  // Runs TrimIdle every kIdleTrimAfter for as long as the pool lives.
  static void ScheduleTrim(std::weak_ptr<BatchPool> weak) {
    // The timer holds only a weak pointer: it does not keep the pool alive, and once the pool is
    // gone the next run schedules nothing further.
    TimerService::Instance().Schedule(MonoClock::now() + kIdleTrimAfter, [weak] {
      if (auto pool = weak.lock()) {
        pool->TrimIdle(MonoClock::now());
        ScheduleTrim(weak);
      }
    });
  }
};

MiddleDevice::MiddleDevice()
    : rules_(std::make_shared<const std::vector<FilterRule>>()), readCh_(16), pool_(std::make_shared<BatchPool>()) {
  // Both queues report to the same watcher, so Read can sleep on one object and wake for either.
  readCh_.AddWatcher(readReady_);
  injectCh_.AddWatcher(readReady_);
  BatchPool::ScheduleTrim(pool_);
}

std::size_t MiddleDevice::TrimIdleBuffers(MonoTime now) { return pool_->TrimIdle(now); }

MiddleDevice::~MiddleDevice() { (void)Close(); }

// A null device is allowed: Read then waits until AddDevice supplies one or Close is called.
std::shared_ptr<MiddleDevice> NewMiddleDevice(std::unique_ptr<tun::Device> device) {
  auto dev = std::make_shared<MiddleDevice>();
  if (device) dev->AddDevice(std::move(device));
  return dev;
}

// Takes ownership. A null device is ignored, and one that arrives after Close is closed at once.
void MiddleDevice::AddDevice(std::unique_ptr<tun::Device> device) {
  if (!device) return;
  std::vector<DevicePtr> previous;
  {
    std::unique_lock lock(mu_);
    // Close sets its flag before it takes mu_. So either this check sees the flag, or the device
    // is in the list before Close empties it; none is left running.
    if (isClosed()) {
      lock.unlock();
      (void)device->Close();
      return;
    }
    auto wrapper = std::make_shared<CloseAwareDevice>(std::move(device));
    wrapper->Start(this);
    // The list is emptied before the new device goes in, so it holds at most one.
    previous.swap(devices_);
    devices_.push_back(std::move(wrapper));
  }
  cond_.notify_all();
  // Closed outside mu_, because joining the old threads can take time and readers and writers need
  // the lock to find the new device. Batches the old pump has already queued are still delivered.
  for (auto& old : previous) {
    logger::Debug("MiddleDevice: Closing previous device");
    if (auto st = old->Close(); !st) logger::Debug("MiddleDevice: Error closing previous device: {}", st.error());
  }
}

// Does not wait, unlike waitForDevice: null means there is no device right now.
MiddleDevice::DevicePtr MiddleDevice::currentDevice() {
  std::lock_guard lock(mu_);
  return devices_.empty() ? nullptr : devices_.back();
}

// Blocks until there is a device; null means that this object was closed. The shared pointer keeps
// the wrapper alive for the caller after a replacement.
MiddleDevice::DevicePtr MiddleDevice::waitForDevice() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return isClosed() || !devices_.empty(); });
  if (isClosed()) return nullptr;
  return devices_.back();
}

// Returns a snapshot that later rule changes do not touch, so handlers run without the lock.
MiddleDevice::RulesPtr MiddleDevice::rules() const {
  std::shared_lock lock(rulesMu_);
  return rules_;
}

// The list is copied, extended and swapped in, not changed in place, since readers may hold the
// old one. A second rule for the same address is added beside the first.
void MiddleDevice::AddRule(const IPAddr& dest, PacketHandler handler) {
  std::unique_lock lock(rulesMu_);
  auto next = std::make_shared<std::vector<FilterRule>>(*rules_);
  next->push_back(FilterRule{dest, std::move(handler)});
  rules_ = std::move(next);
}

// Drops every rule for the address. A read or write that already holds the old list can still call
// the handler, so what it captured must stay valid until those end.
void MiddleDevice::RemoveRule(const IPAddr& dest) {
  std::unique_lock lock(rulesMu_);
  auto next = std::make_shared<std::vector<FilterRule>>();
  for (const auto& rule : *rules_) {
    if (rule.DestIP != dest) next->push_back(rule);
  }
  rules_ = std::move(next);
}

int MiddleDevice::PumpBufferSize(int mtu) {
  // A packet the interface sends is at most its MTU; a jumbo MTU must not be cut off.
  return std::clamp(mtu + kPumpOffset, kPumpBufferSize, kMaxPumpBufferSize);
}

// Pooled batches of another shape are discarded during the search, so after a change of device the
// old sizes do not linger in the pool.
std::unique_ptr<MiddleDevice::ReadBatch> MiddleDevice::newBatch(int batchSize, int bufferSize) {
  {
    std::lock_guard lock(pool_->mu);
    while (!pool_->batches.empty()) {
      auto batch = std::move(pool_->batches.back());
      pool_->batches.pop_back();
      if (batch->capacity == batchSize && batch->bufferSize == bufferSize) return batch;
    }
  }
  return std::make_unique<ReadBatch>(batchSize, bufferSize);
}

void MiddleDevice::recycleBatch(std::unique_ptr<ReadBatch> batch) {
  batch->n = 0;
  batch->err.reset();
  std::lock_guard lock(pool_->mu);
  if (pool_->batches.size() < kBatchPoolSize) pool_->batches.push_back(std::move(batch));
}

void MiddleDevice::pump(CloseAwareDevice* dev) {
  // At least one buffer, even if the device reports a batch size of zero or less.
  const int batchSize = std::max(1, dev->inner().BatchSize());
  auto mtu = dev->inner().MTU();
  // The size is chosen once, when the pump starts. If the MTU cannot be read it counts as 0, and
  // the clamp raises the result to kPumpBufferSize.
  const int bufferSize = PumpBufferSize(mtu ? *mtu : 0);
  logger::Debug("MiddleDevice: pump started for device");
  for (;;) {
    if (dev->IsClosed() || isClosed()) {
      logger::Debug("MiddleDevice: pump exiting, device is closed");
      return;
    }
    auto batch = newBatch(batchSize, bufferSize);
    auto n = dev->inner().Read(batch->bufs, batch->sizes, kPumpOffset);
    pool_->lastPumpNs.store(MonoClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // Checked again because the read may have ended only through the close; its error must not
    // reach the engine.
    if (dev->IsClosed() || isClosed()) {
      logger::Debug("MiddleDevice: pump exiting, device closed during read");
      return;
    }
    std::optional<Error> readErr;
    if (n) {
      batch->n = std::clamp(*n, 0, batchSize);
    } else {
      // Kept in a second copy, because the batch and its err are moved into the queue before the
      // error is logged below.
      readErr = n.error();
      batch->err = n.error();
    }
    // Blocks only while the queue is full; the wrapper's close ends the wait.
    if (!readCh_.Send(std::move(batch), dev->closeSignal())) {
      if (readCh_.IsClosed()) logger::Debug("MiddleDevice: pump recovered from panic (channel closed)");
      return;
    }
    // An error ends this pump after one report. The device stays listed until AddDevice or Close
    // removes it.
    if (readErr) {
      logger::Debug("MiddleDevice: pump exiting due to read error: {}", *readErr);
      return;
    }
  }
}

// Returns the number of packets copied; 0 is a normal result when all were filtered out. ErrEOF
// means that the device was closed.
Result<int> MiddleDevice::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  for (;;) {
    if (isClosed() || !waitForDevice()) {
      logger::Debug("MiddleDevice: Read returning io.EOF, device closed");
      return Fail(ErrEOF());
    }

    // Wait for an injected packet or a pump batch, alternating which queue is looked at
    // first so that neither can starve the other.
    std::optional<std::vector<uint8_t>> injected;
    std::unique_ptr<ReadBatch> batch;
    for (;;) {
      // Taken before the queues are looked at. If a packet arrives after both were found empty,
      // the generation has moved on and WaitChange returns at once instead of missing it.
      uint64_t seen = readReady_->Generation();
      bool injectClosed = false, readClosed = false;
      preferInjected_ = !preferInjected_;
      if (preferInjected_) {
        injected = injectCh_.TryRecv(&injectClosed);
        if (!injected) batch = readCh_.TryRecv(&readClosed).value_or(nullptr);
      } else {
        batch = readCh_.TryRecv(&readClosed).value_or(nullptr);
        if (!batch) injected = injectCh_.TryRecv(&injectClosed);
      }
      if (injected || batch) break;
      if (injectClosed || readClosed) return Fail(ErrEOF());
      readReady_->WaitChange(seen, std::nullopt);
    }

    if (injected) {
      // An injected packet that does not fit the first buffer is dropped, not cut short.
      if (bufs.empty() || sizes.empty() || !fits(bufs[0], offset, injected->size())) return 0;
      if (!passes(*injected, *rules())) return 0;
      if (!injected->empty()) std::memcpy(bufs[0].data() + offset, injected->data(), injected->size());
      sizes[0] = static_cast<int>(injected->size());
      return 1;
    }

    if (batch->err) {
      auto current = currentDevice();
      // A pump error is reported only while the current device is open. Otherwise it belongs to a
      // replacement or a close, and the loop starts again.
      if (current && !current->IsClosed()) {
        // Moved out first, since recycleBatch clears the batch's error.
        Error err = std::move(*batch->err);
        recycleBatch(std::move(batch));
        logger::Debug("MiddleDevice: Read returning error from pump: {}", err);
        return Fail(std::move(err));
      }
      recycleBatch(std::move(batch));
      std::this_thread::sleep_for(kReplaceRetryDelay);
      continue;
    }
    int kept = takeBatch(*batch, bufs, sizes, offset);
    recycleBatch(std::move(batch));
    return kept;
  }
}

// Copies the packets that pass to the front of the engine's buffers. With three packets and the
// second dropped, packets 0 and 2 land in bufs[0] and bufs[1], and the result is 2.
int MiddleDevice::takeBatch(const ReadBatch& batch, std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                            int offset) {
  RulesPtr ruleList = rules();
  // Packets beyond the engine's buffers are not kept for the next Read, so a caller should offer
  // BatchSize() buffers.
  const std::size_t limit = std::min({static_cast<std::size_t>(batch.n), bufs.size(), sizes.size()});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    int size = batch.sizes[i];
    if (size < 0 || size > batch.bufferSize - kPumpOffset) continue;
    // Handlers see (and may change) the packet in the pump's buffer; what they leave is
    // copied to the engine. Kept packets fill the engine's buffers from the front, in order.
    auto packet = packetAt(batch.bufs[i], kPumpOffset, size);
    if (!fits(bufs[kept], offset, packet.size())) continue;
    if (!passes(packet, *ruleList)) continue;
    if (!packet.empty()) std::memcpy(bufs[kept].data() + offset, packet.data(), packet.size());
    sizes[kept] = size;
    ++kept;
  }
  return static_cast<int>(kept);
}

Result<int> MiddleDevice::Write(std::span<std::span<uint8_t>> bufs, int offset) {
  return writeToInner(bufs, offset, /*filter=*/true);
}

// Skips both the rules and the test-packet check.
Result<int> MiddleDevice::WriteToTun(std::span<std::span<uint8_t>> bufs, int offset) {
  return writeToInner(bufs, offset, /*filter=*/false);
}

Result<int> MiddleDevice::writeToInner(std::span<std::span<uint8_t>> bufs, int offset, bool filter) {
  // Filtered once, before any retry: a handler must not see the same packet twice.
  std::span<std::span<uint8_t>> toWrite = bufs;
  std::vector<std::span<uint8_t>> kept;
  if (filter) {
    RulesPtr ruleList = rules();
    bool dropped = false;
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      // A buffer with nothing after the offset counts as dropped.
      bool keep = offset >= 0 && static_cast<std::size_t>(offset) < bufs[i].size() &&
                  passes(bufs[i].subspan(static_cast<std::size_t>(offset)), *ruleList);
      // The list is copied only at the first drop, so a batch that passes whole costs no
      // allocation. If buffer 2 of 0 to 3 is dropped, kept starts as 0 and 1, and 3 is added after
      // it.
      if (!keep && !dropped) {
        dropped = true;
        kept.reserve(bufs.size());
        kept.assign(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (keep && dropped) {
        kept.push_back(bufs[i]);
      }
    }
    if (dropped) toWrite = kept;
    // Packets consumed by the filter count as written, so the engine sees no error.
    if (toWrite.empty()) return static_cast<int>(bufs.size());
  }

  while (!isClosed()) {
    auto dev = waitForDevice();
    if (!dev) break;
    auto n = dev->inner().Write(toWrite, offset);
    // Only a failure on a device closed meanwhile is retried; success, or an error from an open
    // device, goes to the caller.
    if (n || !dev->IsClosed()) return n;
    std::this_thread::sleep_for(kReplaceRetryDelay);
  }
  return Fail(ErrEOF());
}

// Waits for a device if there is none and retries across a replacement, as writeToInner does; Name
// works the same way.
Result<int> MiddleDevice::MTU() {
  for (;;) {
    auto dev = waitForDevice();
    if (!dev) return Fail(ErrEOF());
    auto mtu = dev->inner().MTU();
    if (mtu || !dev->IsClosed()) return mtu;
    std::this_thread::sleep_for(kReplaceRetryDelay);
  }
}

Result<std::string> MiddleDevice::Name() {
  for (;;) {
    auto dev = waitForDevice();
    if (!dev) return Fail(ErrEOF());
    auto name = dev->inner().Name();
    if (name || !dev->IsClosed()) return name;
    std::this_thread::sleep_for(kReplaceRetryDelay);
  }
}

// Does not wait for a device; without one the answer is 1.
int MiddleDevice::BatchSize() {
  auto dev = currentDevice();
  return dev ? dev->inner().BatchSize() : 1;
}

// Does not block: when the queue is full the packet is dropped. Read hands an injected packet to
// the engine on its own, after the same filter as pumped ones.
void MiddleDevice::InjectOutbound(std::vector<uint8_t> packet) {
  if (isClosed()) return;
  if (injectCh_.TrySend(std::move(packet))) return;
  if (injectCh_.IsClosed()) {
    logger::Debug("MiddleDevice: InjectOutbound recovered from panic (channel closed)");
  } else {
    logger::Debug("MiddleDevice: InjectOutbound dropping packet, channel full");
  }
}

Status MiddleDevice::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  std::vector<DevicePtr> devices;
  {
    // Taking mu_ after setting the flag also protects waitForDevice: a waiter either sees the flag
    // or is already asleep when notify_all comes.
    std::lock_guard lock(mu_);
    devices.swap(devices_);
  }
  cond_.notify_all();
  logger::Debug("MiddleDevice: Closing {} devices", devices.size());
  std::optional<Error> lastErr;
  // A failed close does not stop the others; the last error is returned at the end.
  for (auto& dev : devices) {
    if (auto st = dev->Close(); !st) {
      logger::Debug("MiddleDevice: Error closing device: {}", st.error());
      lastErr = st.error();
    }
  }
  // Closed after the pump and forwarding threads were joined, so those no longer send. A Read
  // still waiting finds its queues closed and returns ErrEOF.
  readCh_.Close();
  injectCh_.Close();
  events_.Close();
  if (lastErr) return Fail(std::move(*lastErr));
  return {};
}

}  // namespace norvan::device
