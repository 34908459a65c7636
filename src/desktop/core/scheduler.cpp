/*
 * Implements Scheduler on the process-wide TimerService, turning each delay into an absolute time
 * on the monotonic clock and handing back the service's id for Cancel.
 */
#include "desktop/core/scheduler.h"

#include "base/timer.h"

namespace norvan::desktop {

namespace {

class TimerServiceScheduler final : public Scheduler {
 public:
  uint64_t After(Duration delay, std::function<void()> fn) override {
    return TimerService::Instance().Schedule(MonoClock::now() + delay, std::move(fn));
  }
  void Cancel(uint64_t id) override { TimerService::Instance().Cancel(id); }
};

}  // namespace

Scheduler& SystemScheduler() {
  static TimerServiceScheduler scheduler;
  return scheduler;
}

}  // namespace norvan::desktop
