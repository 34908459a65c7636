// The period of work that repeats while nothing changes: it starts at a minimum, grows by a
// factor each time a round changes nothing, stops growing at a maximum, and falls back to
// the minimum on any change. Probes, path tests and hole punching all pace themselves so,
// which keeps steady tunnels quiet and reacts at once to a change.
//
// A plain value: its owner guards it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/clock.h"

namespace norvan {

class AdaptiveInterval {
 public:
  AdaptiveInterval(Duration min, Duration max, double multiplier)
      : min_(min), max_(max), multiplier_(multiplier), current_(min) {}

  Duration Current() const { return current_; }
  Duration Min() const { return min_; }
  Duration Max() const { return max_; }

  // New bounds; the current period restarts at the new minimum.
  void SetBounds(Duration min, Duration max) {
    min_ = min;
    max_ = max;
    current_ = min;
  }
  // Only the ceiling; the current period is left as it is until it next grows.
  void SetMax(Duration max) { max_ = max; }
  void Reset() { current_ = min_; }
  // current = min(max, current x multiplier), truncated to whole nanoseconds.
  void Grow() {
    auto grown = Duration(static_cast<int64_t>(static_cast<double>(current_.count()) * multiplier_));
    current_ = std::min(max_, grown);
  }

 private:
  Duration min_;
  Duration max_;
  double multiplier_;
  Duration current_;
};

}  // namespace norvan
