/*
 * Probes sites over and over, with one scheduler thread serving all clients. The thread polls each
 * client in turn, and Poll advances the probe under way or starts one that is due, then says when
 * to come back. ProbeExchange decides each step and runLocked carries it out on the connection. A
 * finished probe passes through the schedule, and a resulting report reaches the callback after
 * the client's mutex is released. Other threads change a client's state under that mutex and use
 * the shared signal to cut the scheduler's wait short.
 */
#include "peers/monitor/probe_client.h"

#include <algorithm>

#include "base/gofmt.h"
#include "logger/logger.h"

namespace norvan::peers::monitor {

// ---- ProbeClient ----

std::shared_ptr<ProbeClient> ProbeClient::New(std::string serverAddr, Dialer dialer,
                                              std::shared_ptr<ProbeScheduler> scheduler, ProbeSettings settings,
                                              ProbeIntervals defaults) {
  // Clients must be owned by a shared_ptr, since starting and stopping call shared_from_this.
  return std::shared_ptr<ProbeClient>(
      new ProbeClient(std::move(serverAddr), std::move(dialer), std::move(scheduler), settings, defaults));
}

ProbeClient::ProbeClient(std::string serverAddr, Dialer dialer, std::shared_ptr<ProbeScheduler> scheduler,
                         ProbeSettings settings, ProbeIntervals defaults)
    : dialer_(std::move(dialer)),
      scheduler_(std::move(scheduler)),
      settings_(settings),
      defaults_(defaults),
      serverAddr_(std::move(serverAddr)),
      minInterval_(defaults.minInterval),
      maxInterval_(defaults.maxInterval),
      packetInterval_(defaults.minInterval),
      schedule_(defaults) {}

// While a client is registered the scheduler's list owns it, so this runs only after its removal.
ProbeClient::~ProbeClient() {
  std::lock_guard lock(mu_);
  closeConnLocked();
}

// Call with mu_ held. A failed dial leaves conn_ empty, so the next probe dials again.
Status ProbeClient::ensureConnLocked() {
  if (conn_) return {};
  if (!dialer_) return Fail("no dialer");
  auto conn = dialer_(serverAddr_);
  if (!conn) return Fail(conn.error());
  conn_ = std::move(*conn);
  // An arriving datagram then wakes the scheduler, which would otherwise sleep until the time-out.
  conn_->Watch(scheduler_->WakeSignal());
  return {};
}

void ProbeClient::closeConnLocked() {
  if (conn_) conn_->Close();
  conn_.reset();
}

// A second start while running succeeds but keeps the first callback. A failed dial leaves the
// client stopped.
Status ProbeClient::StartMonitor(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      logger::Info("Monitor already running");
      return {};
    }
    if (auto st = ensureConnLocked(); !st) return st;
    running_ = true;
    callback_ = std::move(callback);
    // Each run starts its own bookkeeping: the first probe of a run is always reported.
    ProbeIntervals intervals = defaults_;
    intervals.minInterval = minInterval_;
    intervals.maxInterval = maxInterval_;
    schedule_ = ProbeSchedule(intervals);
    updatePending_ = false;
    exchange_.reset();
    nextProbeAt_ = MonoClock::now() + minInterval_;
  }
  // Called without mu_: ProbeScheduler::Stop can destroy clients, and so lock their mu_, while
  // holding its own mutex. Holding mu_ here would take the two in the opposite order.
  scheduler_->Add(shared_from_this());
  return {};
}

void ProbeClient::StopMonitor() {
  // The callback may hold this client (the monitor's does): dropping it ends that cycle,
  // and `self` keeps the client alive until this call is over.
  auto self = shared_from_this();
  // Declared outside the locked block so that its captures are destroyed after mu_ is released.
  Callback callback;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    exchange_.reset();
    callback = std::move(callback_);
    callback_ = nullptr;
  }
  scheduler_->Remove(this);
}

void ProbeClient::Close() {
  auto self = shared_from_this();
  // Stopping comes first: Poll then returns early and cannot dial again after the connection is
  // closed.
  StopMonitor();
  std::lock_guard lock(mu_);
  closeConnLocked();
}

void ProbeClient::UpdateServerAddr(std::string address) {
  std::lock_guard lock(mu_);
  closeConnLocked();
  serverAddr_ = std::move(address);
  // A probe to the old address is dropped without a result, so it counts neither as success nor as
  // failure. The next probe dials the new address.
  if (exchange_) {
    exchange_.reset();
    nextProbeAt_ = MonoClock::now() + schedule_.Interval();
  }
}

std::string ProbeClient::ServerAddr() const {
  std::lock_guard lock(mu_);
  return serverAddr_;
}

void ProbeClient::SetPacketInterval(Duration min, Duration max) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    packetInterval_ = min;
    minInterval_ = min;
    maxInterval_ = max;
    schedule_.SetMax(max);
    // A running client applies the change in Poll or, if a probe is under way, when that probe
    // finishes. A stopped one picks the limits up in StartMonitor.
    if (running_) updatePending_ = wake = true;
  }
  if (wake) scheduler_->Wake();
}

void ProbeClient::ResetPacketInterval() { SetPacketInterval(defaults_.minInterval, defaults_.maxInterval); }

Duration ProbeClient::CurrentInterval() const {
  std::lock_guard lock(mu_);
  return schedule_.Interval();
}

ProbeClient::PollResult ProbeClient::Poll(MonoTime now, WallTime wallNow) {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  // Waking early does no harm: OnWake then returns another Wait step, and runLocked reads the
  // connection, which is how a datagram's wake-up reaches the exchange.
  if (exchange_) return runLocked(exchange_->OnWake(now, wallNow), now, wallNow);
  if (updatePending_) {
    updatePending_ = false;
    schedule_.Restart(minInterval_, maxInterval_);
    nextProbeAt_ = now + schedule_.Interval();
    logger::Debug("Packet interval updated, reset to {}", gofmt::FormatDuration(minInterval_));
  }
  if (now < nextProbeAt_) return {nextProbeAt_, std::nullopt, nullptr};
  if (auto st = ensureConnLocked(); !st) {
    logger::Warn("Failed to ensure connection: {}", st.error());
    // A failed dial counts as a failed probe, so the schedule advances as usual.
    return finishLocked(false, {}, now);
  }
  exchange_.emplace(settings_, now);
  return runLocked(exchange_->Begin(now, wallNow), now, wallNow);
}

// Call with mu_ held. Runs steps until the probe is done or has to wait. With the default 500 ms
// and 3 attempts and no answer, requests go out at 0, 600 and 1200 ms, and the probe fails at 1800
// ms, inside its 2000 ms limit.
ProbeClient::PollResult ProbeClient::runLocked(ProbeExchange::Step step, MonoTime now, WallTime wallNow) {
  std::array<uint8_t, kProbeSize + 1> buf{};  // one byte more: a longer datagram must not look like 13
  for (;;) {
    switch (step.kind) {
      case ProbeExchange::Step::Done:
        return finishLocked(step.success, step.rtt, now);
      case ProbeExchange::Step::Send: {
        if (!conn_) return finishLocked(false, {}, now);
        auto st = conn_->Write(step.request);
        if (!st) logger::Info("Error sending packet: {}", st.error());
        step = exchange_->OnSent(st.has_value(), now, wallNow);
        break;
      }
      case ProbeExchange::Step::Wait: {
        if (!conn_) return finishLocked(false, {}, now);
        // Read before looking at the time, so an answer already queued counts even when this poll
        // comes late.
        auto read = conn_->TryRead(buf);
        if (!read) {
          logger::Error("Error reading response: {}", read.error());
          // Each error uses up an attempt, so a connection that keeps failing ends the loop.
          step = exchange_->OnReadError(now, wallNow);
        } else if (*read) {
          // The answer may have come within this very poll: time it now, not at its start.
          now = MonoClock::now();
          wallNow = WallClock::now();
          step = exchange_->OnDatagram(std::span<const uint8_t>(buf.data(), **read), now, wallNow);
        } else if (now >= step.wakeAt) {
          step = exchange_->OnWake(now, wallNow);
        } else {
          // exchange_ stays set, and the next Poll resumes it.
          return {step.wakeAt, std::nullopt, nullptr};
        }
        break;
      }
    }
  }
}

ProbeClient::PollResult ProbeClient::finishLocked(bool success, Duration rtt, MonoTime now) {
  exchange_.reset();
  PollResult r;
  // The result is recorded before pending settings restart the schedule, and the interval is read
  // after both.
  r.report = schedule_.OnResult(success, rtt);
  // The copy lets the scheduler call it without mu_, even if StopMonitor clears callback_
  // meanwhile.
  r.callback = callback_;
  if (updatePending_) {
    // Settings that changed during the probe apply from now on.
    updatePending_ = false;
    schedule_.Restart(minInterval_, maxInterval_);
    logger::Debug("Packet interval updated, reset to {}", gofmt::FormatDuration(minInterval_));
  }
  nextProbeAt_ = now + schedule_.Interval();
  r.wakeAt = nextProbeAt_;
  return r;
}

// ---- ProbeScheduler ----

std::shared_ptr<ProbeScheduler> ProbeScheduler::New() {
  std::shared_ptr<ProbeScheduler> s(new ProbeScheduler());
  // The thread gets a raw pointer: a shared_ptr would let it keep its own scheduler alive, and the
  // destructor that stops it would not run.
  s->thread_ = std::jthread([raw = s.get()](const std::stop_token& stop) { raw->run(stop); });
  return s;
}

ProbeScheduler::ProbeScheduler() = default;

ProbeScheduler::~ProbeScheduler() { Stop(); }

void ProbeScheduler::Add(std::shared_ptr<ProbeClient> client) {
  {
    std::lock_guard lock(mu_);
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(std::move(client));
  }
  Wake();
}

// Does not wait for a poll in progress; the copied list in run keeps the client alive for that
// round.
void ProbeScheduler::Remove(const ProbeClient* client) {
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [&](const std::shared_ptr<ProbeClient>& c) { return c.get() == client; });
}

// Not to be called from a callback, which runs on the very thread joined here.
void ProbeScheduler::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // A stop request alone does not end WaitChange; the signal does.
    Wake();
    thread_.join();
  }
  std::lock_guard lock(mu_);
  clients_.clear();
}

void ProbeScheduler::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // Taken before the clients are polled, so a wake-up during the round makes WaitChange return
    // at once.
    uint64_t seen = signal_->Generation();
    std::vector<std::shared_ptr<ProbeClient>> clients;
    {
      std::lock_guard lock(mu_);
      // Working on a copy leaves the mutex free, so callbacks may add or remove clients.
      clients = clients_;
    }
    std::optional<MonoTime> next;
    for (const auto& client : clients) {
      if (stop.stop_requested()) return;
      auto r = client->Poll(MonoClock::now(), WallClock::now());
      if (r.report && r.callback) r.callback(*r.report);
      // Keeps the earliest time: wishes of 500 ms and 2 s give a 500 ms wait. With no wish at all,
      // only the signal ends the wait.
      if (r.wakeAt && (!next || *r.wakeAt < *next)) next = r.wakeAt;
    }
    // Drops the references before sleeping, or a removed client would live on until the next
    // wake-up.
    clients.clear();
    if (next && *next <= MonoClock::now()) continue;
    signal_->WaitChange(seen, next);
  }
}

}  // namespace norvan::peers::monitor
