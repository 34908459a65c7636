#include "peers/monitor/probe.h"

#include <algorithm>

namespace norvan::peers::monitor {
namespace {

constexpr uint8_t kMagic[4] = {0xDE, 0xAD, 0xBE, 0xEF};

int64_t wallNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ProbePacket BuildProbePacket(uint8_t type, int64_t sendTimeNs) {
  ProbePacket p{};
  std::copy(std::begin(kMagic), std::end(kMagic), p.begin());
  p[4] = type;
  auto v = static_cast<uint64_t>(sendTimeNs);
  for (int i = 0; i < 8; ++i) p[5 + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return p;
}

std::optional<int64_t> ParseProbeResponse(std::span<const uint8_t> d) {
  if (d.size() != kProbeSize || !std::equal(std::begin(kMagic), std::end(kMagic), d.begin()) ||
      d[4] != kProbeResponse) {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[5 + i];
  return static_cast<int64_t>(v);
}

ProbeExchange::ProbeExchange(const ProbeSettings& settings, MonoTime start)
    : settings_(settings),
      deadline_(start + settings.maxAttempts * (settings.timeout + kProbeRetryPause) + kProbeExchangeSlack) {}

ProbeExchange::Step ProbeExchange::Begin(MonoTime now, WallTime wallNow) { return nextAttempt(now, wallNow); }

ProbeExchange::Step ProbeExchange::nextAttempt(MonoTime now, WallTime wallNow) {
  if (finished_) return finish(false, {});
  if (attempt_ >= settings_.maxAttempts || now >= deadline_) return finish(false, {});
  ++attempt_;
  phase_ = Phase::Idle;
  int64_t stamp = wallNanos(wallNow);
  // Two attempts within one clock tick would carry the same stamp; keep them apart so that
  // each answer names its attempt.
  if (!sent_.empty() && stamp <= sent_.back().wallNs) stamp = sent_.back().wallNs + 1;
  sent_.push_back({stamp, now});
  Step s;
  s.kind = Step::Send;
  s.request = BuildProbePacket(kProbeRequest, stamp);
  return s;
}

ProbeExchange::Step ProbeExchange::OnSent(bool ok, MonoTime now, WallTime wallNow) {
  if (finished_) return finish(false, {});
  if (!ok) return nextAttempt(now, wallNow);
  phase_ = Phase::AwaitingReply;
  phaseEnd_ = now + settings_.timeout;
  return wait(phaseEnd_);
}

ProbeExchange::Step ProbeExchange::OnDatagram(std::span<const uint8_t> datagram, MonoTime now, WallTime wallNow) {
  if (finished_) return finish(false, {});
  // The answer to any attempt of this exchange will do, also a late one that comes while
  // the next attempt is being prepared: the path works.
  if (auto stamp = ParseProbeResponse(datagram)) {
    auto it = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.wallNs == *stamp; });
    if (it != sent_.end()) return finish(true, now - it->at);
  }
  // Not the answer: dropped; while an attempt waits, the next one starts at once.
  if (phase_ != Phase::AwaitingReply) return wait(phaseEnd_);
  return nextAttempt(now, wallNow);
}

ProbeExchange::Step ProbeExchange::OnWake(MonoTime now, WallTime wallNow) {
  if (finished_) return finish(false, {});
  if (now < phaseEnd_) return wait(phaseEnd_);
  if (phase_ == Phase::AwaitingReply) {
    phase_ = Phase::Pausing;
    phaseEnd_ = now + kProbeRetryPause;
    return wait(phaseEnd_);
  }
  return nextAttempt(now, wallNow);
}

ProbeExchange::Step ProbeExchange::wait(MonoTime until) const {
  Step s;
  s.kind = Step::Wait;
  s.wakeAt = until;
  return s;
}

ProbeExchange::Step ProbeExchange::finish(bool success, Duration rtt) {
  finished_ = true;
  phase_ = Phase::Idle;
  Step s;
  s.kind = Step::Done;
  s.success = success;
  s.rtt = rtt;
  return s;
}

}  // namespace norvan::peers::monitor
