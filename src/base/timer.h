// Timers. A Scheduler is a clock that also calls back at a time on it. One process-wide
// timer thread (TimerService, the system's Scheduler) runs scheduled callbacks; Timer and
// Ticker build Go-style one-shot and periodic timers on a Scheduler, delivering into a Channel
// so that a task can wait for a tick and a cancellation at once (Channel::Recv with a
// Context). FakeScheduler is the test double: its time moves only when told to, and it runs
// what falls due on the thread that moves it, so timer-driven code is tested without sleeping.
//
// Callbacks given to a Scheduler or AfterFunc run on the timer thread (on the advancing
// thread of a FakeScheduler) and must not block; hand longer work to a task of your own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"

namespace norvan {

// The time a component reads and the time it waits for, as one dependency: a component that
// both reads the clock and sets timers takes a Scheduler, so that a test can move both at
// once. Threads: any; callbacks run once, never under the caller's locks.
class Scheduler : public Clock {
 public:
  // Runs fn once at `when` on this scheduler's time (as soon as possible when it has
  // passed). Returns an id for Cancel; ids are never 0.
  virtual uint64_t Schedule(MonoTime when, std::function<void()> fn) = 0;
  // Removes a pending callback; true when it had not run yet. One already running finishes.
  virtual bool Cancel(uint64_t id) = 0;

  // Runs fn once `delay` from now.
  uint64_t After(Duration delay, std::function<void()> fn) { return Schedule(Now() + delay, std::move(fn)); }
};

// The process's timer thread on the system clocks.
Scheduler& SystemScheduler();

class TimerService final : public Scheduler {
 public:
  static TimerService& Instance();

  MonoTime Now() const override { return MonoClock::now(); }
  WallTime WallNow() const override { return WallClock::now(); }
  // Runs fn on the timer thread.
  uint64_t Schedule(MonoTime when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

 private:
  TimerService();
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::multimap<MonoTime, uint64_t> queue_;
  std::map<uint64_t, std::pair<MonoTime, std::function<void()>>> pending_;
  std::thread thread_;
};

// A Scheduler whose time moves only when told to; for tests. Advance runs every callback that
// falls due, in due order (equal times in the order scheduled), on the advancing thread and
// with the clock at the callback's time; callbacks may schedule and cancel others, and those
// due within the same advance run too. Advance must not be called from a callback.
class FakeScheduler final : public Scheduler {
 public:
  MonoTime Now() const override;
  WallTime WallNow() const override;
  uint64_t Schedule(MonoTime when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

  void Advance(Duration d);
  // Callbacks scheduled and not yet run or cancelled.
  std::size_t Pending() const;
  // Waits, in real time up to `timeout`, until at least `count` callbacks are pending: for
  // tests whose code sets its timers from threads of its own. False on time-out.
  bool WaitForPending(std::size_t count, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable scheduled_;
  FakeClock clock_;
  uint64_t nextId_ = 1;
  std::map<std::pair<MonoTime, uint64_t>, std::function<void()>> queue_;  // by time, then id
  std::map<uint64_t, MonoTime> when_;                                     // id -> its time
};

// Sleeps for `d` on the scheduler's time, cut short when ctx ends; true when ctx ended (as
// Context::WaitFor).
bool SleepFor(const ContextPtr& ctx, Duration d, Scheduler& scheduler);

// A one-shot timer: C() receives the firing time once, like Go's time.Timer.
class Timer {
 public:
  explicit Timer(Duration d, Scheduler& scheduler = SystemScheduler());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Channel<MonoTime>& C() { return *ch_; }
  // Stops the timer; true when it had not fired yet.
  bool Stop();
  // Re-arms the timer for d from now; true when it was still pending. A value left in C()
  // by an earlier firing is drained, so the next receive waits for the new time.
  bool Reset(Duration d);

 private:
  void arm(Duration d);
  Scheduler& scheduler_;
  std::shared_ptr<Channel<MonoTime>> ch_;
  std::mutex mu_;
  uint64_t id_ = 0;
};

// A periodic ticker: C() receives the tick time every period; ticks are dropped while the
// receiver lags (capacity 1), like Go's time.Ticker.
class Ticker {
 public:
  explicit Ticker(Duration period, Scheduler& scheduler = SystemScheduler());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<MonoTime>& C() { return state_->ch; }
  void Stop();
  // Changes the period; the next tick comes one new period from now.
  void Reset(Duration period);

 private:
  struct State {
    explicit State(Scheduler& s) : scheduler(s) {}
    Scheduler& scheduler;
    std::mutex mu;
    Channel<MonoTime> ch{1};
    Duration period{};
    uint64_t id = 0;
    uint64_t generation = 0;
    bool stopped = false;
  };
  static void schedule(const std::shared_ptr<State>& s, MonoTime when, uint64_t generation);
  std::shared_ptr<State> state_;
};

// Runs fn on the scheduler after d; Stop() on the returned handle prevents a pending call.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(Scheduler& scheduler, uint64_t id) : scheduler_(&scheduler), id_(id) {}
  bool Stop();

 private:
  Scheduler* scheduler_ = nullptr;
  uint64_t id_ = 0;
};
AfterFuncHandle AfterFunc(Duration d, std::function<void()> fn, Scheduler& scheduler = SystemScheduler());

}  // namespace norvan
