// Fork-join parallelism for the packet paths: ParallelFor splits a batch into chunks that
// helper threads and the calling thread process together, and returns when every chunk is
// done. Callers keep their own order around it (nonces are assigned before, packets sent
// after, in order), so the pool never reorders anything.
//
// Small batches run inline: waking a helper costs more than a few packets of crypto.
//
// Threads: the helpers; any number of threads may call ParallelFor at once. Lock: mu_
// guards the job queue only; chunk claiming and completion are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norvan::wg::device {

class WorkerPool {
 public:
  // `helpers` threads besides the callers; 0 runs everything inline.
  explicit WorkerPool(int helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  using RangeFunc = std::function<void(std::size_t begin, std::size_t end)>;
  // Calls fn over [0, n) in chunks of at most `grain`.
  void ParallelFor(std::size_t n, std::size_t grain, const RangeFunc& fn);
  int Helpers() const { return static_cast<int>(threads_.size()); }

 private:
  struct Job {
    const RangeFunc* fn;
    std::size_t n;
    std::size_t grain;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    int active = 0;  // helpers that may still touch the job (under mu_)
  };
  static void runChunks(Job& job);
  void helperLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;  // a helper let go of a job
  std::deque<Job*> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace norvan::wg::device
