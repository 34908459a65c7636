// SIGINT and SIGTERM are blocked for the watch and taken through a signalfd; the old mask
// comes back when the watch ends.
#include "daemon/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace norvan::daemon {

struct StopSignals::Impl {
  sigset_t set{}, old{};
  UniqueFd fd;
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  impl_->fd.reset(::signalfd(-1, &impl_->set, SFD_CLOEXEC | SFD_NONBLOCK));
}

StopSignals::~StopSignals() {
  impl_->fd.reset();
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

bool StopSignals::WaitFor(Duration d) {
  pollfd p{impl_->fd.get(), POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  if (::poll(&p, 1, ms) <= 0) return false;
  signalfd_siginfo info{};
  return ::read(impl_->fd.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info));
}

}  // namespace norvan::daemon
