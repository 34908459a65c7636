// Timers. One process-wide timer thread (TimerService) runs scheduled callbacks; Timer and
// Ticker build Go-style one-shot and periodic timers on it, delivering into a Channel so that
// a task can wait for a tick and a cancellation at once (Channel::Recv with a Context).
//
// Callbacks given to TimerService::Schedule or AfterFunc run on the timer thread and must not
// block; hand longer work to a task of your own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"

namespace norvan {

class TimerService {
 public:
  static TimerService& Instance();

  // Runs fn on the timer thread at `when` (at once when it has passed). Returns an id for
  // Cancel; ids are never 0.
  uint64_t Schedule(MonoTime when, std::function<void()> fn);
  // Removes a pending callback; true when it had not run yet.
  bool Cancel(uint64_t id);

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

// A one-shot timer: C() receives the firing time once, like Go's time.Timer.
class Timer {
 public:
  explicit Timer(Duration d);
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
  std::shared_ptr<Channel<MonoTime>> ch_;
  std::mutex mu_;
  uint64_t id_ = 0;
};

// A periodic ticker: C() receives the tick time every period; ticks are dropped while the
// receiver lags (capacity 1), like Go's time.Ticker.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<MonoTime>& C() { return state_->ch; }
  void Stop();
  // Changes the period; the next tick comes one new period from now.
  void Reset(Duration period);

 private:
  struct State {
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

// Runs fn on the timer thread after d; Stop() on the returned handle prevents a pending call.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  explicit AfterFuncHandle(uint64_t id) : id_(id) {}
  bool Stop();

 private:
  uint64_t id_ = 0;
};
AfterFuncHandle AfterFunc(Duration d, std::function<void()> fn);

}  // namespace norvan
