/*
 * Turns single change reports into one callback per burst. Report files each cause in the
 * debouncer under mu_ and wakes the reporter thread, which sleeps until the deadline and then runs
 * the callback. Close stops the backend first and then joins that thread; causes still pending are
 * dropped.
 */
#include "network/link_monitor.h"

#include <algorithm>

#include "logger/logger.h"

namespace norvan::network {

void LinkChangeDebouncer::Add(std::string cause, MonoTime now) {
  if (causes_.empty()) first_ = now;
  last_ = now;
  // A repeated cause is not listed twice, but it has still moved last_ and so prolongs the wait.
  if (std::find(causes_.begin(), causes_.end(), cause) == causes_.end()) causes_.push_back(std::move(cause));
}

std::optional<MonoTime> LinkChangeDebouncer::Deadline() const {
  if (causes_.empty()) return std::nullopt;
  // With a debounce of 1 s, a burst that began at 0 s and last changed at 9.5 s is due at
  // min(10.5, 10) = 10 s.
  return std::min(last_ + debounce_, first_ + kMaxDebounces * debounce_);
}

std::optional<std::string> LinkChangeDebouncer::TakeDue(MonoTime now) {
  auto deadline = Deadline();
  if (!deadline || now < *deadline) return std::nullopt;
  std::string joined;
  for (const auto& c : causes_) joined += (joined.empty() ? "" : "; ") + c;
  causes_.clear();
  return joined;
}

Result<std::unique_ptr<LinkMonitor>> LinkMonitor::Start(LinkMonitorOptions options, LinkChangeCallback onChange) {
  std::unique_ptr<LinkMonitor> m(new LinkMonitor(std::move(options), std::move(onChange)));
  auto backend = StartLinkBackend(m->options_, *m);
  if (!backend) return Fail(backend.error());
  m->backend_ = std::move(*backend);
  m->reporter_ = std::thread([raw = m.get()] { raw->run(); });
  return m;
}

LinkMonitor::LinkMonitor(LinkMonitorOptions options, LinkChangeCallback onChange)
    : options_(std::move(options)), onChange_(std::move(onChange)), debouncer_(options_.debounce) {}

LinkMonitor::~LinkMonitor() { Close(); }

void LinkMonitor::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  // Runs without mu_, since a backend thread may be waiting for it in Report; closed_ is already
  // set, so that report is discarded.
  if (backend_) backend_->Stop();
  if (reporter_.joinable()) reporter_.join();
}

void LinkMonitor::Report(std::string cause) {
  logger::Debug("Network change: {}", cause);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    debouncer_.Add(std::move(cause), MonoClock::now());
  }
  cv_.notify_all();
}

void LinkMonitor::run() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (auto due = debouncer_.TakeDue(MonoClock::now())) {
      // Unlocked so that a slow callback does not hold up Report; causes arriving meanwhile form
      // the next burst.
      lock.unlock();
      onChange_(*due);
      lock.lock();
      continue;
    }
    if (auto deadline = debouncer_.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

}  // namespace norvan::network
