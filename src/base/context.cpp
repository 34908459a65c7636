/*
 * Implements cancellation as a tree of contexts linked by callbacks. A child registers with its
 * parent through OnDone, and a deadline is a TimerService entry; both, like the cancel function
 * handed to the caller, end in Context::cancel, where the first call wins. These links hold weak
 * pointers, so neither a parent nor a pending timer keeps a child alive.
 */
#include "base/context.h"

#include "base/timer.h"

namespace norvan {

// The one friend of Context, through which the free functions below reach its private constructor
// and members.
struct ContextAccess {
  static ContextPtr make() { return ContextPtr(new Context()); }
  static void cancel(Context& c, Error err) { c.cancel(std::move(err)); }
  static void setDeadline(Context& c, MonoTime t) { c.deadline_ = t; }
  static void setParentReg(Context& c, Context::Registration r) { c.parentReg_ = std::move(r); }
  static void setTimer(Context& c, uint64_t id) {
    std::lock_guard lock(c.mu_);
    c.timerId_ = id;
  }
};

// The source's id becomes 0, which marks it empty, so its destructor does not end the registration
// that has just moved here.
Context::Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

ContextPtr Context::Background() {
  static const ContextPtr background = ContextAccess::make();
  return background;
}

Context::~Context() {
  if (timerId_ != 0) TimerService::Instance().Cancel(timerId_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(MonoClock::now() + d); }

bool Context::WaitUntil(MonoTime t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [&] { return done_; });
}

// When the context has already ended, fn runs after the lock is released, so it may call back into
// this context, and the returned registration is empty.
Context::Registration Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return Registration();
}

void Context::unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

// State changes under the lock, but callbacks run outside it: the one makeChild registers calls
// Err() on this very context and would deadlock otherwise. Swapping the map out also ensures that
// each callback runs at most once.
void Context::cancel(Error err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    callbacks.swap(callbacks_);
    timer = std::exchange(timerId_, 0);
  }
  cv_.notify_all();
  if (timer != 0) TimerService::Instance().Cancel(timer);
  for (auto& [id, fn] : callbacks) fn();
}

namespace {

// A null parent gives a context without a parent link. If the parent has already ended, OnDone
// runs the callback at once and the child is returned ended. The child takes over the parent's
// error, so a parent's passed deadline also reads as a deadline in the child.
CancelableContext makeChild(const ContextPtr& parent) {
  ContextPtr child = ContextAccess::make();
  std::weak_ptr<Context> weak = child;
  if (parent) {
    auto reg = parent->OnDone([weak, parent = std::weak_ptr<Context>(parent)] {
      auto c = weak.lock();
      auto p = parent.lock();
      if (c) ContextAccess::cancel(*c, p && p->Err() ? *p->Err() : ErrCanceled());
    });
    ContextAccess::setParentReg(*child, std::move(reg));
  }
  auto cancel = [weak] {
    if (auto c = weak.lock()) ContextAccess::cancel(*c, ErrCanceled());
  };
  return {child, cancel};
}

}  // namespace

CancelableContext WithCancel(const ContextPtr& parent) { return makeChild(parent); }

CancelableContext WithDeadline(const ContextPtr& parent, MonoTime deadline) {
  // A child never outlasts its parent's deadline: with the parent due in 5 s and 10 s asked for, 5
  // s is used.
  if (parent && parent->Deadline() && *parent->Deadline() < deadline) {
    deadline = *parent->Deadline();
  }
  CancelableContext cc = makeChild(parent);
  ContextAccess::setDeadline(*cc.ctx, deadline);
  std::weak_ptr<Context> weak = cc.ctx;
  uint64_t id = TimerService::Instance().Schedule(deadline, [weak] {
    if (auto c = weak.lock()) ContextAccess::cancel(*c, ErrDeadlineExceeded());
  });
  // The id exists only once the timer is scheduled. If the context ended before this point, cancel
  // saw no timer, and the destructor removes it instead.
  ContextAccess::setTimer(*cc.ctx, id);
  return cc;
}

CancelableContext WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, MonoClock::now() + timeout);
}

}  // namespace norvan
