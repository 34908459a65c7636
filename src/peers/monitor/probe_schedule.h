// When a site is probed and what its probes report: the probe task's bookkeeping as a plain
// value, so that its pacing can be tested without clocks.
//
// Every probe is reported, with the site's status and the round trip it measured, so that
// the round-trip time the route optimizer compares stays current. The status changes only
// as follows: the first result sets it; after that one or two lost probes after a
// connected report leave it connected, the third in a row makes it disconnected, and a
// success makes it connected. A change brings the interval back to its minimum; a result
// that changes nothing counts towards stability, and from the third such result on every
// further one grows the interval by the back-off factor up to the maximum.
//
// A plain value: its owner (the probe client) guards it.
#pragma once

#include "base/adaptive_interval.h"
#include "base/clock.h"

namespace norvan::peers::monitor {

// What a probe client reports after a probe.
struct ConnectionStatus {
  bool Connected = false;
  Duration RTT{};        // this probe's round trip; 0 when it failed
  bool Changed = false;  // the first report, or Connected differs from the last one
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

  // A probe's outcome, and the report it makes.
  ConnectionStatus OnResult(bool success, Duration rtt) {
    bool status = lastReported_;
    if (success) {
      status = true;
      failures_ = 0;
    } else {
      ++failures_;
      if (firstRun_ || failures_ >= kFailuresToDisconnect) status = false;
    }
    ConnectionStatus report{status, success ? rtt : Duration{}, firstRun_ || status != lastReported_};
    if (report.Changed) {
      lastReported_ = status;
      firstRun_ = false;
      stableCount_ = 0;
      interval_.Reset();
    } else if (++stableCount_ >= stableCountToBackoff_) {
      interval_.Grow();
    }
    return report;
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
