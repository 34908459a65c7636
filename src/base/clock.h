// Time sources. Components that keep time-dependent state (expiries, debounces, timers)
// take a Clock so that tests can drive them with a fake one instead of sleeping.
#pragma once

#include <chrono>

namespace norvan {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
};

// The process's real clocks.
const Clock& SystemClock();

// A clock that moves only when told to; for tests.
class FakeClock final : public Clock {
 public:
  MonoTime Now() const override { return mono_; }
  WallTime WallNow() const override { return wall_; }
  void Advance(Duration d) {
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
  }

 private:
  MonoTime mono_ = MonoTime{} + std::chrono::hours(1000);
  WallTime wall_ = WallTime{} + std::chrono::hours(24 * 365 * 50);
};

}  // namespace norvan
