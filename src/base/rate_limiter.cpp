/*
 * Credit is kept as nanoseconds of elapsed time, so a bucket refills by a subtraction and a clamp,
 * without a timer. Allow picks the table and key before locking, then sweeps, refills and charges
 * under one hold of mu_. Idle entries leave only during a later Allow call.
 */
#include "base/rate_limiter.h"

#include <algorithm>
#include <cstring>

namespace norvan {

using namespace std::chrono_literals;

// With 20 per second and a burst of 5, an event costs 50,000,000 ns and a full bucket holds
// 250,000,000. Limits below 1 count as 1, which also keeps the division away from zero.
SourceRateLimiter::SourceRateLimiter(Limits limits)
    : limits_(limits),
      cost_(1000000000 / std::max<int64_t>(limits.perSecond, 1)),
      maxTokens_(cost_ * std::max<int64_t>(limits.burst, 1)),
      forgetAfter_(std::max<Duration>(1s, std::chrono::nanoseconds(maxTokens_))) {}

bool SourceRateLimiter::Allow(const IPAddr& source, MonoTime now) {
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
  auto it = table->find(key);
  if (it == table->end()) {
    if (limits_.maxSources != 0 && v4_.size() + v6_.size() >= limits_.maxSources) return false;
    table->emplace(key, Bucket{maxTokens_ - cost_, now});
    return true;
  }
  Bucket& b = it->second;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  b.tokens = std::min(maxTokens_, b.tokens + std::max<int64_t>(elapsed, 0));
  b.last = now;
  if (b.tokens < cost_) return false;
  b.tokens -= cost_;
  return true;
}

void SourceRateLimiter::sweepLocked(MonoTime now) {
  lastSweep_ = now;
  for (auto* table : {&v4_, &v6_}) {
    std::erase_if(*table, [&](const auto& e) { return now - e.second.last >= forgetAfter_; });
  }
}

std::size_t SourceRateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return v4_.size() + v6_.size();
}

}  // namespace norvan
