// Cancellation. A Context ends when it is canceled, when its deadline passes or when its
// parent ends; waiting code asks Done()/Err(), sleeps with WaitFor/WaitUntil, or registers a
// callback with OnDone to wake whatever it is blocked on (a condition variable, a socket).
// Contexts are shared: every copy of a ContextPtr sees the same state.
//
// Threads: any. Callbacks registered with OnDone run on the thread that cancels (or on the
// timer thread for deadlines) after the context's lock is released; they must be short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace norvan {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Ends the callback's registration when destroyed (or on Reset).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // The root context: never ends.
  static ContextPtr Background();

  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done, nullopt before.
  std::optional<Error> Err() const;
  std::optional<MonoTime> Deadline() const { return deadline_; }

  // Blocks until the context ends; WaitFor/WaitUntil return true when it ended and false
  // when the time ran out first (a sleep that a cancellation cuts short).
  void Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoTime t) const;

  // Calls fn once when the context ends; at once, on this thread, when it already has.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  friend struct ContextAccess;
  Context() = default;
  void cancel(Error err);
  void unregister(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<Error> err_;
  std::optional<MonoTime> deadline_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  Registration parentReg_;
  uint64_t timerId_ = 0;
};

// A context that ends when `cancel` is called (any number of times, from any thread).
struct CancelableContext {
  ContextPtr ctx;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const ContextPtr& parent);
CancelableContext WithDeadline(const ContextPtr& parent, MonoTime deadline);
CancelableContext WithTimeout(const ContextPtr& parent, Duration timeout);

}  // namespace norvan
