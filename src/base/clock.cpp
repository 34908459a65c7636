/*
 * Serves the real steady and system clocks through one shared, stateless object, built on first
 * use.
 */
#include "base/clock.h"

namespace norvan {
namespace {
class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return MonoClock::now(); }
  WallTime WallNow() const override { return WallClock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace norvan
