/*
 * Token buckets that refill with elapsed nanoseconds; a packet costs 50,000,000. Allow also does
 * the sweeping, so idle entries stay until a later call.
 */
#include "wireguard/device/rate_limiter.h"

#include <algorithm>
#include <cstring>

namespace norvan::wg::device {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPacketsPerSecond = 20;
constexpr int64_t kBurst = 5;
constexpr int64_t kPacketCost = 1000000000 / kPacketsPerSecond;  // tokens are nanoseconds
constexpr int64_t kMaxTokens = kPacketCost * kBurst;

}  // namespace

bool RateLimiter::Allow(const IPAddr& source, MonoTime now) {
  uint64_t key;
  std::unordered_map<uint64_t, Bucket>* table;
  IPAddr a = source.Unmap();
  if (a.Is4()) {
    uint32_t v;
    std::memcpy(&v, a.V4Bytes(), 4);
    key = v;
    table = &v4_;
  } else {
    std::memcpy(&key, a.As16().data(), 8);  // the /64
    table = &v6_;
  }
  std::lock_guard lock(mu_);
  if (now - lastSweep_ >= 1s) sweepLocked(now);
  // A new source pays for this packet at once, keeping 200,000,000 tokens, enough for four more.
  auto [it, fresh] = table->try_emplace(key, Bucket{kMaxTokens - kPacketCost, now});
  if (fresh) return true;
  Bucket& b = it->second;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  // A time earlier than the last one adds nothing, and long idling never exceeds the burst.
  b.tokens = std::min(kMaxTokens, b.tokens + std::max<int64_t>(elapsed, 0));
  b.last = now;
  if (b.tokens < kPacketCost) return false;
  b.tokens -= kPacketCost;
  return true;
}

void RateLimiter::sweepLocked(MonoTime now) {
  lastSweep_ = now;
  for (auto* table : {&v4_, &v6_}) {
    // An empty bucket refills in 250 ms, so one idle for a second is full and forgetting it grants
    // nothing extra.
    std::erase_if(*table, [&](const auto& e) { return now - e.second.last >= 1s; });
  }
}

std::size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return v4_.size() + v6_.size();
}

}  // namespace norvan::wg::device
