// Per-source limits on handshake processing while the device is under load: a token bucket
// per address (IPv6 by /64), 20 handshakes a second with a burst of 5. Idle entries are
// swept once a second.
//
// Threads: any; mu_ guards the table.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/netip.h"

namespace norvan::wg::device {

class RateLimiter {
 public:
  bool Allow(const IPAddr& source, MonoTime now);
  std::size_t Size() const;

 private:
  struct Bucket {
    int64_t tokens;
    MonoTime last;
  };
  void sweepLocked(MonoTime now);

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Bucket> v4_;
  std::unordered_map<uint64_t, Bucket> v6_;
  MonoTime lastSweep_{};
};

}  // namespace norvan::wg::device
