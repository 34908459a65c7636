#include "client/session_gate.h"

namespace norvan::client {

namespace {
// How many times the current thread is inside some gate; a close from inside a handler must
// not wait for that handler.
thread_local const SessionGate* currentGate = nullptr;
thread_local int currentDepth = 0;
}  // namespace

bool SessionGate::Enter() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inside_;
  }
  if (currentGate == this) {
    ++currentDepth;
  } else if (currentGate == nullptr) {
    currentGate = this;
    currentDepth = 1;
  }
  return true;
}

void SessionGate::Leave() {
  if (currentGate == this && --currentDepth == 0) currentGate = nullptr;
  std::lock_guard lock(mu_);
  --inside_;
  cv_.notify_all();
}

void SessionGate::CloseAndWait() {
  int own = currentGate == this ? currentDepth : 0;
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return inside_ <= own; });
}

}  // namespace norvan::client
