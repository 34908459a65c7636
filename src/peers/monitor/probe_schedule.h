// When a site is probed and what its probes report: the probe task's bookkeeping as a plain
// value, so that its pacing can be tested without clocks.
//
// The first result is always reported. After that a change of status is reported and
// brings the interval back to its minimum; a result that changes nothing counts towards
// stability, and from the third such result on every further one grows the interval by
// the back-off factor up to the maximum. One or two lost probes after a connected report
// do not report a disconnection; the third in a row does.
//
// A plain value: its owner (the probe client) guards it.
#pragma once

#include <optional>

#include "base/adaptive_interval.h"
#include "base/clock.h"

namespace norvan::peers::monitor {

// What a probe client reports after a probe.
struct ConnectionStatus {
  bool Connected = false;
  Duration RTT{};  // 0 when not connected
};

struct ProbeIntervals {
  Duration minInterval = std::chrono::seconds(2);
  Duration maxInterval = std::chrono::seconds(30);
  double backoffMultiplier = 1.5;
  int stableCountToBackoff = 3;
};

class ProbeSchedule {
 public:
  // Failed probes in a row that make a connected site disconnected.
  static constexpr int kFailuresToDisconnect = 3;

  explicit ProbeSchedule(const ProbeIntervals& intervals = {})
      : interval_(intervals.minInterval, intervals.maxInterval, intervals.backoffMultiplier),
        stableCountToBackoff_(intervals.stableCountToBackoff) {}

  // The wait before the next probe.
  Duration Interval() const { return interval_.Current(); }

  // A probe's outcome; the status to report, if any.
  std::optional<ConnectionStatus> OnResult(bool success, Duration rtt) {
    bool status = lastReported_;
    if (success) {
      status = true;
      failures_ = 0;
    } else {
      ++failures_;
      if (firstRun_ || failures_ >= kFailuresToDisconnect) status = false;
    }
    if (firstRun_ || status != lastReported_) {
      lastReported_ = status;
      firstRun_ = false;
      stableCount_ = 0;
      interval_.Reset();
      return ConnectionStatus{status, success ? rtt : Duration{}};
    }
    if (++stableCount_ >= stableCountToBackoff_) interval_.Grow();
    return std::nullopt;
  }

  // The interval settings changed: the next probe comes one new minimum from now.
  void Restart(Duration min, Duration max) {
    interval_.SetBounds(min, max);
    stableCount_ = 0;
  }
  // Only the ceiling changed so far (the new minimum applies at the next restart).
  void SetMax(Duration max) { interval_.SetMax(max); }

 private:
  AdaptiveInterval interval_;
  int stableCountToBackoff_;
  bool lastReported_ = false;
  bool firstRun_ = true;
  int failures_ = 0;
  int stableCount_ = 0;
};

}  // namespace norvan::peers::monitor
