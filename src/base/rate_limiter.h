// Per-source token buckets: each source (an IPv4 address, or the /64 of an IPv6 one) may pass
// `perSecond` events a second in bursts of up to `burst`. A source idle long enough for its
// bucket to be full again is forgotten (swept at most once a second). With `maxSources` set,
// a source beyond that many is refused until entries age out, so that a flood from spoofed
// addresses cannot grow the table. Used for the engine's handshakes under load and for the
// answers to magic test packets.
//
// Threads: any; mu_ guards the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/netip.h"

namespace norvan {

class SourceRateLimiter {
 public:
  struct Limits {
    int64_t perSecond = 20;
    int64_t burst = 5;
    std::size_t maxSources = 0;  // 0: no bound
  };

  explicit SourceRateLimiter(Limits limits);

  // Takes one event's worth from the source's bucket; false when it is empty.
  bool Allow(const IPAddr& source, MonoTime now);
  // Sources tracked now.
  std::size_t Size() const;

 private:
  struct Bucket {
    int64_t tokens;  // nanoseconds of credit
    MonoTime last;
  };
  void sweepLocked(MonoTime now);

  const Limits limits_;
  const int64_t cost_;       // one event, in nanoseconds of credit
  const int64_t maxTokens_;  // a full bucket
  const Duration forgetAfter_;

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Bucket> v4_;
  std::unordered_map<uint64_t, Bucket> v6_;
  MonoTime lastSweep_{};
};

}  // namespace norvan
