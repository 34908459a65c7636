// The probe that tells whether WireGuard traffic reaches a site and how long a round trip
// takes: a 13-byte UDP request sent through the tunnel to a responder on the site, which
// echoes it back as a response.
//
//   bytes 0-3   DE AD BE EF
//   byte  4     1 (request) or 2 (response)
//   bytes 5-12  the request's send time, signed 64-bit nanoseconds since the Unix epoch,
//               big-endian; the response carries the request's bytes unchanged
//
// ProbeExchange is one probe with its retries, as a state machine without I/O or clocks:
// the driver (the probe scheduler, or a test on a fake clock) feeds it the current time,
// send outcomes, received datagrams and wake-ups, and does what each Step says. Up to
// `maxAttempts` attempts; each waits `timeout` for the answer, a timed-out attempt pauses
// 100 ms before the next, a failed send or a datagram that is not the answer starts the
// next at once, and the whole exchange gives up after maxAttempts x (timeout + 100 ms) +
// 200 ms.
//
// An answer counts only when it echoes a send time this exchange wrote: a forged or stale
// response cannot make up a round-trip time. The time is measured on the monotonic clock
// from the matching send, so a wall clock that jumps cannot distort it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"

namespace norvan::peers::monitor {

inline constexpr std::size_t kProbeSize = 13;
inline constexpr uint8_t kProbeRequest = 1;
inline constexpr uint8_t kProbeResponse = 2;
using ProbePacket = std::array<uint8_t, kProbeSize>;

// A request (type 1) or response (type 2) carrying `sendTimeNs`.
ProbePacket BuildProbePacket(uint8_t type, int64_t sendTimeNs);
// The send time of a well-formed response: exactly 13 bytes, the magic, type 2.
std::optional<int64_t> ParseProbeResponse(std::span<const uint8_t> datagram);

struct ProbeSettings {
  Duration timeout = std::chrono::milliseconds(500);  // wait for the answer per attempt
  int maxAttempts = 3;
};

class ProbeExchange {
 public:
  struct Step {
    enum Kind { Send, Wait, Done };
    Kind kind = Wait;
    ProbePacket request{};  // Send: the request to send now
    MonoTime wakeAt{};      // Wait: call OnWake at this time (a datagram may come earlier)
    bool success = false;   // Done
    Duration rtt{};         // Done, on success
  };

  ProbeExchange(const ProbeSettings& settings, MonoTime start);

  // The first attempt.
  Step Begin(MonoTime now, WallTime wallNow);
  // After a Send step: whether the request went out.
  Step OnSent(bool ok, MonoTime now, WallTime wallNow);
  // A datagram from the probe connection.
  Step OnDatagram(std::span<const uint8_t> datagram, MonoTime now, WallTime wallNow);
  // The time of the last Wait step came (or any later time).
  Step OnWake(MonoTime now, WallTime wallNow);
  // The connection broke (read error other than a time-out): the next attempt at once.
  Step OnReadError(MonoTime now, WallTime wallNow) { return nextAttempt(now, wallNow); }

  bool Finished() const { return finished_; }
  int Attempts() const { return attempt_; }

 private:
  enum class Phase { Idle, AwaitingReply, Pausing };
  Step nextAttempt(MonoTime now, WallTime wallNow);
  Step wait(MonoTime until) const;
  Step finish(bool success, Duration rtt);

  const ProbeSettings settings_;
  const MonoTime deadline_;  // the exchange's own time limit
  Phase phase_ = Phase::Idle;
  int attempt_ = 0;
  MonoTime phaseEnd_{};
  bool finished_ = false;
  struct Sent {
    int64_t wallNs;
    MonoTime at;
  };
  std::vector<Sent> sent_;
};

// The time pause after a timed-out attempt, and the exchange's slack beyond its attempts.
inline constexpr Duration kProbeRetryPause = std::chrono::milliseconds(100);
inline constexpr Duration kProbeExchangeSlack = std::chrono::milliseconds(200);

}  // namespace norvan::peers::monitor
