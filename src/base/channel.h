// Bounded queues between tasks, with Go channel semantics where they matter: a closed
// channel still yields what it holds, then reports closed; receives can wait on a Context.
// Selector waits on several channels (and a context) at once, like Go's select over receives.
//
// Threads: any number of senders and receivers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace norvan {

// A wake-up point that several sources can signal; Selector's building block.
class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  uint64_t Generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Waits until the generation moves past `seen` or `deadline` passes; true when it moved.
  bool WaitChange(uint64_t seen, std::optional<MonoTime> deadline) {
    std::unique_lock lock(mu_);
    auto moved = [&] { return generation_ != seen; };
    if (!deadline) {
      cv_.wait(lock, moved);
      return true;
    }
    return cv_.wait_until(lock, *deadline, moved);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

template <class T>
class Channel {
 public:
  // capacity >= 1; a send blocks (or TrySend fails) while `capacity` values are queued.
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v unless the channel is full or closed.
  bool TrySend(T v) {
    Watchers watchers;
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(v));
      watchers = notifyReceiversLocked();
    }
    notifyWatchers(watchers);
    return true;
  }

  // Blocks until there is room; false when the channel closed or ctx ended first.
  bool Send(T v, const ContextPtr& ctx = nullptr) {
    Watchers watchers;
    Context::Registration reg;
    if (ctx) reg = ctx->OnDone([this] { wake(); });
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] {
        return closed_ || queue_.size() < capacity_ || (ctx && ctx->Done());
      });
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(v));
      watchers = notifyReceiversLocked();
    }
    notifyWatchers(watchers);
    return true;
  }

  // A queued value, or nullopt; *closed tells whether the channel is closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (closed) *closed = closed_ && queue_.empty();
      if (queue_.empty()) return std::nullopt;
      v.emplace(std::move(queue_.front()));
      queue_.pop_front();
      notFull_.notify_one();
    }
    return v;
  }

  // Blocks for a value; nullopt when the channel is closed and drained, when ctx ends, or
  // when the deadline passes.
  std::optional<T> Recv(const ContextPtr& ctx = nullptr) { return recv(ctx, std::nullopt); }
  std::optional<T> RecvUntil(MonoTime deadline, const ContextPtr& ctx = nullptr) {
    return recv(ctx, deadline);
  }
  std::optional<T> RecvFor(Duration d, const ContextPtr& ctx = nullptr) {
    return recv(ctx, MonoClock::now() + d);
  }

  // Later sends fail; receivers drain what is queued and then see the close.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    wake();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  void AddWatcher(const std::shared_ptr<Signal>& s) {
    std::lock_guard lock(mu_);
    watchers_.push_back(s);
  }
  void RemoveWatcher(const std::shared_ptr<Signal>& s) {
    std::lock_guard lock(mu_);
    std::erase(watchers_, s);
  }

 private:
  std::optional<T> recv(const ContextPtr& ctx, std::optional<MonoTime> deadline) {
    Context::Registration reg;
    if (ctx) reg = ctx->OnDone([this] { wake(); });
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return !queue_.empty() || closed_ || (ctx && ctx->Done()); };
      if (deadline) {
        notEmpty_.wait_until(lock, *deadline, ready);
      } else {
        notEmpty_.wait(lock, ready);
      }
      if (queue_.empty()) return std::nullopt;
      v.emplace(std::move(queue_.front()));
      queue_.pop_front();
      notFull_.notify_one();
    }
    return v;
  }

  // Condition variables are signalled with the lock held: a receiver that wakes may destroy
  // the channel as soon as it has its value, so nothing may touch the channel after the
  // lock is released. The watchers are copies, notified after it.
  using Watchers = std::vector<std::shared_ptr<Signal>>;
  Watchers notifyReceiversLocked() {
    notEmpty_.notify_one();
    return watchers_;
  }

  static void notifyWatchers(const Watchers& watchers) {
    for (const auto& w : watchers) w->Notify();
  }

  void wake() {
    Watchers watchers;
    {
      std::lock_guard lock(mu_);
      notEmpty_.notify_all();
      notFull_.notify_all();
      watchers = watchers_;
    }
    notifyWatchers(watchers);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Signal>> watchers_;
};

// Waits for the first of several channel receives, like Go's select:
//
//   Selector sel;
//   sel.OnRecv(packets, [&](std::optional<Packet> p) { ... });   // nullopt: closed
//   sel.OnRecv(events, [&](std::optional<Event> e) { ... });
//   auto r = sel.Wait(ctx);   // Selector::Ready, Canceled or TimedOut
//
// Exactly one handler runs per Wait that returns Ready.
class Selector {
 public:
  enum Outcome { Ready, Canceled, TimedOut };

  template <class T>
  void OnRecv(Channel<T>& ch, std::function<void(std::optional<T>)> handler) {
    cases_.push_back(Case{
        [&ch, handler]() {
          bool closed = false;
          auto v = ch.TryRecv(&closed);
          if (v) {
            handler(std::move(v));
            return true;
          }
          if (closed) {
            handler(std::nullopt);
            return true;
          }
          return false;
        },
        [&ch](const std::shared_ptr<Signal>& s) { ch.AddWatcher(s); },
        [&ch](const std::shared_ptr<Signal>& s) { ch.RemoveWatcher(s); }});
  }

  Outcome Wait(const ContextPtr& ctx = nullptr, std::optional<MonoTime> deadline = std::nullopt) {
    auto signal = std::make_shared<Signal>();
    for (auto& c : cases_) c.watch(signal);
    Context::Registration reg;
    if (ctx) reg = ctx->OnDone([signal] { signal->Notify(); });
    Outcome out = TimedOut;
    for (;;) {
      uint64_t seen = signal->Generation();
      if (tryAll()) {
        out = Ready;
        break;
      }
      if (ctx && ctx->Done()) {
        out = Canceled;
        break;
      }
      if (!signal->WaitChange(seen, deadline) && deadline && MonoClock::now() >= *deadline) {
        out = tryAll() ? Ready : TimedOut;
        break;
      }
    }
    for (auto& c : cases_) c.unwatch(signal);
    return out;
  }

 private:
  struct Case {
    std::function<bool()> tryRecv;
    std::function<void(const std::shared_ptr<Signal>&)> watch;
    std::function<void(const std::shared_ptr<Signal>&)> unwatch;
  };
  bool tryAll() {
    // Start from a rotating position so that one busy channel cannot starve the others.
    std::size_t n = cases_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (cases_[(start_ + i) % n].tryRecv()) {
        start_ = (start_ + i + 1) % n;
        return true;
      }
    }
    return false;
  }
  std::vector<Case> cases_;
  std::size_t start_ = 0;
};

}  // namespace norvan
