#include "base/timer.h"

namespace norvan {

TimerService& TimerService::Instance() {
  // Never destroyed: the thread may still be waiting when static destructors run.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : thread_([this] { run(); }) { thread_.detach(); }

uint64_t TimerService::Schedule(MonoTime when, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    queue_.emplace(when, id);
    pending_.emplace(id, std::make_pair(when, std::move(fn)));
  }
  cv_.notify_one();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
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
    lock.unlock();
    fn();
    lock.lock();
  }
}

Timer::Timer(Duration d) : ch_(std::make_shared<Channel<MonoTime>>(1)) { arm(d); }

Timer::~Timer() { Stop(); }

void Timer::arm(Duration d) {
  std::weak_ptr<Channel<MonoTime>> weak = ch_;
  id_ = TimerService::Instance().Schedule(MonoClock::now() + d, [weak] {
    if (auto ch = weak.lock()) ch->TrySend(MonoClock::now());
  });
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  if (id_ == 0) return false;
  bool pending = TimerService::Instance().Cancel(id_);
  id_ = 0;
  return pending;
}

bool Timer::Reset(Duration d) {
  std::lock_guard lock(mu_);
  bool pending = id_ != 0 && TimerService::Instance().Cancel(id_);
  ch_->TryRecv();
  arm(d);
  return pending;
}

Ticker::Ticker(Duration period) : state_(std::make_shared<State>()) {
  std::lock_guard lock(state_->mu);
  state_->period = period;
  schedule(state_, MonoClock::now() + period, state_->generation);
}

Ticker::~Ticker() { Stop(); }

void Ticker::schedule(const std::shared_ptr<State>& s, MonoTime when, uint64_t generation) {
  std::weak_ptr<State> weak = s;
  s->id = TimerService::Instance().Schedule(when, [weak, when, generation] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (st->stopped || st->generation != generation) return;
    st->ch.TrySend(MonoClock::now());
    MonoTime next = when + st->period;
    MonoTime now = MonoClock::now();
    if (next < now) next = now;  // skip ticks we were too late for
    schedule(st, next, generation);
  });
}

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->generation++;
  if (state_->id != 0) TimerService::Instance().Cancel(state_->id);
  state_->id = 0;
}

void Ticker::Reset(Duration period) {
  std::lock_guard lock(state_->mu);
  if (state_->id != 0) TimerService::Instance().Cancel(state_->id);
  state_->stopped = false;
  state_->period = period;
  state_->generation++;
  schedule(state_, MonoClock::now() + period, state_->generation);
}

bool AfterFuncHandle::Stop() {
  if (id_ == 0) return false;
  return TimerService::Instance().Cancel(std::exchange(id_, 0));
}

AfterFuncHandle AfterFunc(Duration d, std::function<void()> fn) {
  return AfterFuncHandle(TimerService::Instance().Schedule(MonoClock::now() + d, std::move(fn)));
}

}  // namespace norvan
