#include "wireguard/device/worker_pool.h"

#include <algorithm>

#include "base/atomic_wait.h"

namespace norvan::wg::device {

WorkerPool::WorkerPool(int helpers) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { helperLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::runChunks(Job& job) {
  for (;;) {
    std::size_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
    if (begin >= job.n) return;
    std::size_t end = std::min(job.n, begin + job.grain);
    (*job.fn)(begin, end);
    if (job.done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == job.n) {
      AtomicNotifyAll(job.done);
    }
  }
}

void WorkerPool::ParallelFor(std::size_t n, std::size_t grain, const RangeFunc& fn) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (threads_.empty() || n <= grain) {
    fn(0, n);
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  job.grain = grain;
  std::size_t chunks = (n + grain - 1) / grain;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(&job);
  }
  if (chunks - 1 >= threads_.size()) {
    cv_.notify_all();
  } else {
    for (std::size_t i = 0; i + 1 < chunks; ++i) cv_.notify_one();
  }
  runChunks(job);
  {
    // No helper may pick the job up once it leaves the queue; those that did are counted.
    std::lock_guard lock(mu_);
    if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
  }
  for (std::size_t d = job.done.load(std::memory_order_acquire); d < n; d = job.done.load(std::memory_order_acquire)) {
    AtomicWait(job.done, d, std::memory_order_acquire);
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return job.active == 0; });
}

void WorkerPool::helperLoop() {
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = jobs_.front();
      ++job->active;
      if (job->next.load(std::memory_order_relaxed) >= job->n) {
        jobs_.pop_front();  // exhausted: let the next job through
      }
    }
    runChunks(*job);
    // The last touch of the job, under the lock the caller checks it with: once released,
    // the caller may return and the job is gone.
    std::lock_guard lock(mu_);
    if (!jobs_.empty() && jobs_.front() == job && job->next.load(std::memory_order_relaxed) >= job->n) {
      jobs_.pop_front();
    }
    if (--job->active == 0) idle_.notify_all();
  }
}

}  // namespace norvan::wg::device
