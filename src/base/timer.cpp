/*
 * Runs callbacks at given times and builds timers, tickers and cancellable sleeps on top.
 * TimerService keeps a time-ordered queue that one detached thread works through, while
 * FakeScheduler runs its callbacks on the thread that calls Advance. Both release their mutex
 * around a callback. Timer and Ticker hand out expiries through channels, and their callbacks hold
 * only weak references, so one that fires after its owner is gone does nothing.
 */
#include "base/timer.h"

namespace norvan {

TimerService& TimerService::Instance() {
  // Never destroyed: the thread may still be waiting when static destructors run.
  static TimerService* service = new TimerService();
  return *service;
}

Scheduler& SystemScheduler() { return TimerService::Instance(); }

TimerService::TimerService() : thread_([this] { run(); }) { thread_.detach(); }

uint64_t TimerService::Schedule(MonoTime when, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    queue_.emplace(when, id);
    pending_.emplace(id, std::make_pair(when, std::move(fn)));
  }
  // The new entry may be the earliest, so the thread has to wake and work out its wait again.
  cv_.notify_one();
  return id;
}

// False means the callback was already taken out to run, was cancelled before, or never existed.
// It may still be running then, as Cancel does not wait for it.
bool TimerService::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  // Several entries can share one time, so the id picks out the right one.
  auto range = queue_.equal_range(it->second.first);
  for (auto q = range.first; q != range.second; ++q) {
    if (q->second == id) {
      queue_.erase(q);
      break;
    }
  }
  pending_.erase(it);
  return true;
}

// Callbacks run one after another on this thread, so a slow one delays those behind it. Every
// wake-up goes back to the top and looks at the queue afresh.
void TimerService::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > MonoClock::now()) {
      // A copy: the wait reads the time again after relocking, when Cancel may have erased
      // the queue entry it came from.
      MonoTime when = first->first;
      cv_.wait_until(lock, when);
      continue;
    }
    uint64_t id = first->second;
    queue_.erase(first);
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    auto fn = std::move(it->second.second);
    pending_.erase(it);
    // Callbacks may call Schedule or Cancel, as the ticker's does, and those lock mu_ themselves.
    lock.unlock();
    fn();
    lock.lock();
  }
}

MonoTime FakeScheduler::Now() const {
  std::lock_guard lock(mu_);
  return clock_.Now();
}

WallTime FakeScheduler::WallNow() const {
  std::lock_guard lock(mu_);
  return clock_.WallNow();
}

uint64_t FakeScheduler::Schedule(MonoTime when, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    // The id in the key makes callbacks set for the same time run in the order they were
    // scheduled.
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    when_.emplace(id, when);
  }
  scheduled_.notify_all();
  return id;
}

bool FakeScheduler::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  queue_.erase(std::make_pair(it->second, id));
  when_.erase(it);
  return true;
}

// Callbacks that become due within the span run too, even if scheduled on the way. Advancing by 10
// from 0 with a callback at 4 that schedules itself 4 later runs it at 4 and 8, leaves the one at
// 12 pending and ends at 10.
void FakeScheduler::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const MonoTime end = clock_.Now() + d;
  for (;;) {
    auto first = queue_.begin();
    if (first == queue_.end() || first->first.first > end) break;
    // A callback set in the past runs at the current time: the clock never goes back.
    if (first->first.first > clock_.Now()) clock_.Advance(first->first.first - clock_.Now());
    auto fn = std::move(first->second);
    when_.erase(first->first.second);
    queue_.erase(first);
    // Unlocked, so that the callback may read the time and schedule or cancel.
    lock.unlock();
    fn();
    lock.lock();
  }
  // A callback may itself have advanced the clock to or past end.
  if (end > clock_.Now()) clock_.Advance(end - clock_.Now());
}

std::size_t FakeScheduler::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// The timeout is real time, not the fake clock's, so a test can wait here for another thread to
// schedule.
bool FakeScheduler::WaitForPending(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return scheduled_.wait_for(lock, timeout, [&] { return queue_.size() >= count; });
}

// Sleeps on a child context that the scheduler cancels after d, so one Wait covers both the delay
// and the end of ctx. Returns true when ctx itself is done by then, not when only the delay ran
// out.
bool SleepFor(const ContextPtr& ctx, Duration d, Scheduler& scheduler) {
  CancelableContext wake = WithCancel(ctx);
  uint64_t id = scheduler.After(d, wake.cancel);
  wake.ctx->Wait();
  scheduler.Cancel(id);
  return ctx->Done();
}

Timer::Timer(Duration d, Scheduler& scheduler) : scheduler_(scheduler), ch_(std::make_shared<Channel<MonoTime>>(1)) {
  arm(d);
}

Timer::~Timer() { Stop(); }

void Timer::arm(Duration d) {
  std::weak_ptr<Channel<MonoTime>> weak = ch_;
  id_ = scheduler_.After(d, [weak, &scheduler = scheduler_] {
    if (auto ch = weak.lock()) ch->TrySend(scheduler.Now());
  });
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  if (id_ == 0) return false;
  bool pending = scheduler_.Cancel(id_);
  id_ = 0;
  return pending;
}

bool Timer::Reset(Duration d) {
  std::lock_guard lock(mu_);
  bool pending = id_ != 0 && scheduler_.Cancel(id_);
  // Drops an unread expiry of the previous run, which a receiver would otherwise take for the new
  // one.
  ch_->TryRecv();
  arm(d);
  return pending;
}

Ticker::Ticker(Duration period, Scheduler& scheduler) : state_(std::make_shared<State>(scheduler)) {
  std::lock_guard lock(state_->mu);
  state_->period = period;
  schedule(state_, scheduler.Now() + period, state_->generation);
}

Ticker::~Ticker() { Stop(); }

// Called with s->mu held. Each tick schedules the next from its due time rather than the current
// time, so small delays do not add up: with a period of 10, a tick due at 100 that runs at 103 is
// followed by 110. One that runs at 125 is followed by another at once.
void Ticker::schedule(const std::shared_ptr<State>& s, MonoTime when, uint64_t generation) {
  std::weak_ptr<State> weak = s;
  s->id = s->scheduler.Schedule(when, [weak, when, generation] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    // Cancel cannot stop a callback already taken from the queue. After Stop and Reset stopped is
    // false again, so only the generation tells such a leftover from the new series.
    if (st->stopped || st->generation != generation) return;
    MonoTime now = st->scheduler.Now();
    st->ch.TrySend(now);
    MonoTime next = when + st->period;
    if (next < now) next = now;  // skip ticks we were too late for
    schedule(st, next, generation);
  });
}

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->generation++;
  if (state_->id != 0) state_->scheduler.Cancel(state_->id);
  state_->id = 0;
}

void Ticker::Reset(Duration period) {
  std::lock_guard lock(state_->mu);
  if (state_->id != 0) state_->scheduler.Cancel(state_->id);
  state_->stopped = false;
  state_->period = period;
  state_->generation++;
  schedule(state_, state_->scheduler.Now() + period, state_->generation);
}

bool AfterFuncHandle::Stop() {
  if (id_ == 0) return false;
  // Zeroing the id first makes a second Stop return false without asking the scheduler.
  return scheduler_->Cancel(std::exchange(id_, 0));
}

AfterFuncHandle AfterFunc(Duration d, std::function<void()> fn, Scheduler& scheduler) {
  return AfterFuncHandle(scheduler, scheduler.After(d, std::move(fn)));
}

}  // namespace norvan
