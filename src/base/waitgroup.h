// A counter of running tasks that others can wait on, like Go's sync.WaitGroup: Add before
// starting a task, Done when it ends, Wait (or WaitFor) until the count is back at zero.
//
// Threads: any. Wait must not be called from one of the counted tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace norvan {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // True when the count reached zero before the time ran out.
  bool WaitFor(Duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace norvan
