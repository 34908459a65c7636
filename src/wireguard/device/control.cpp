// The control thread: handshake messages from the receivers (checked for mac1, and under
// load for a cookie and a per-source rate), handshake and flush requests from the packet
// paths, and the peers' timers, polled when the earliest deadline comes. Handshakes cost a
// few X25519 operations each, so keeping them here keeps the packet paths flowing.
#include <algorithm>

#include "wireguard/device/device_impl.h"

namespace norvan::wg::device {
namespace {

int64_t ticks(MonoTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

}  // namespace

void Device::Impl::queueHandshake(std::span<const uint8_t> msg, const conn::Endpoint& ep) {
  {
    std::lock_guard lock(controlMu_);
    if (handshakes_.size() >= kHandshakeQueueSize) return;  // shed load: the sender retries
    handshakes_.push_back(HandshakeWork{std::vector<uint8_t>(msg.begin(), msg.end()), ep});
  }
  controlCv_.notify_one();
}

void Device::Impl::requestInitiation(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(controlMu_);
    initiations_.push_back(peer);
  }
  controlCv_.notify_one();
}

void Device::Impl::requestFlush(const std::shared_ptr<Peer>& peer, bool keepalive) {
  {
    std::lock_guard lock(controlMu_);
    flushes_.push_back(FlushWork{peer, keepalive});
  }
  controlCv_.notify_one();
}

void Device::Impl::timersChanged(std::optional<MonoTime> deadline) {
  if (!deadline || ticks(*deadline) >= nextWakeNs_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(controlMu_);
    if (nextTimerWake_ && *nextTimerWake_ <= *deadline) return;
    nextTimerWake_ = deadline;
    nextWakeNs_.store(ticks(*deadline), std::memory_order_relaxed);
  }
  controlCv_.notify_one();
}

bool Device::Impl::underLoad(MonoTime now) { return underLoadUntil_ && now < *underLoadUntil_; }

void Device::Impl::routineControl() {
  std::unique_lock lock(controlMu_);
  for (;;) {
    auto pending = [&] { return stopControl_ || !handshakes_.empty() || !initiations_.empty() || !flushes_.empty(); };
    auto timerDue = [&] { return nextTimerWake_ && Now() >= *nextTimerWake_; };
    while (!pending() && !timerDue()) {
      if (nextTimerWake_) {
        // The protocol clock may be a fake one: sleep for the distance, on the real clock.
        controlCv_.wait_for(lock, *nextTimerWake_ - Now());
      } else {
        controlCv_.wait(lock);
      }
    }
    if (stopControl_) return;
    std::deque<HandshakeWork> handshakes;
    std::deque<std::weak_ptr<Peer>> initiations;
    std::deque<FlushWork> flushes;
    handshakes.swap(handshakes_);
    initiations.swap(initiations_);
    flushes.swap(flushes_);
    const bool timers = timerDue();
    lock.unlock();

    const MonoTime now = Now();
    if (handshakes.size() >= kUnderLoadQueueLength) underLoadUntil_ = now + std::chrono::seconds(1);
    for (auto& work : handshakes) handleHandshake(work.msg, work.ep);
    std::vector<std::shared_ptr<Peer>> started;
    for (auto& weak : initiations) {
      auto peer = weak.lock();
      if (!peer || std::find(started.begin(), started.end(), peer) != started.end()) continue;
      started.push_back(peer);
      sendInitiation(peer, false);
    }
    for (auto& f : flushes) {
      if (auto peer = f.peer.lock()) sendStaged(peer, f.keepalive);
    }
    if (timers) pollTimers();
    lock.lock();
  }
}

void Device::Impl::pollTimers() {
  {
    // Deadlines that the packet paths set from now on are kept; ours are merged below.
    std::lock_guard lock(controlMu_);
    nextTimerWake_.reset();
    nextWakeNs_.store(INT64_MAX, std::memory_order_relaxed);
  }
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peersMu_);
    peers = peerOrder_;
  }
  const MonoTime now = Now();
  std::optional<MonoTime> next;
  for (auto& peer : peers) {
    noise::TimerActions actions;
    noise::ReleasedIndexes released;
    {
      std::lock_guard lock(peer->mu);
      if (!peer->running) continue;
      actions = peer->session.PollTimers(now, released);
      if (actions.clearEndpointSource) peer->endpoint.ClearSrc();
      if (actions.giveUp || actions.zeroKeys) peer->staged.clear();
    }
    indexes_.Delete(released);
    runTimerActions(peer, actions);
    std::optional<MonoTime> deadline;
    {
      std::lock_guard lock(peer->mu);
      deadline = peer->session.NextDeadline();
    }
    if (deadline && (!next || *deadline < *next)) next = deadline;
  }
  std::lock_guard lock(controlMu_);
  if (next && (!nextTimerWake_ || *next < *nextTimerWake_)) {
    nextTimerWake_ = next;
    nextWakeNs_.store(ticks(*next), std::memory_order_relaxed);
  }
}

void Device::Impl::runTimerActions(const std::shared_ptr<Peer>& peer, const noise::TimerActions& a) {
  if (a.sendInitiation) {
    if (a.initiationIsRetry) {
      log_.Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})", peer->name,
                    std::chrono::duration_cast<std::chrono::seconds>(noise::kRekeyTimeout).count(), a.retryAttempt);
    } else if (a.stoppedHearing) {
      log_.Verbosef("{} - Retrying handshake because we stopped hearing back after {} seconds", peer->name,
                    std::chrono::duration_cast<std::chrono::seconds>(noise::kKeepaliveTimeout + noise::kRekeyTimeout).count());
    }
    sendInitiation(peer, a.initiationIsRetry);
  }
  if (a.sendKeepalive) sendStaged(peer, true);
  if (a.giveUp) {
    log_.Verbosef("{} - Handshake did not complete after {} attempts, giving up", peer->name,
                  noise::kMaxTimerHandshakes + 2);
  }
  if (a.zeroKeys) {
    log_.Verbosef("{} - Removing all keys, since we haven't received a new one in {} seconds", peer->name,
                  std::chrono::duration_cast<std::chrono::seconds>(3 * noise::kRejectAfterTime).count());
  }
}

// One handshake message from the network, in phases: a cookie reply is consumed at once;
// an initiation or a response must first be admitted (mac1, and under load mac2 and the
// per-source rate), then it is consumed with our identity.
void Device::Impl::handleHandshake(std::vector<uint8_t>& msg, const conn::Endpoint& ep) {
  const MonoTime now = Now();
  const uint32_t type = noise::MessageTypeOf(msg);
  if (type == noise::kMessageCookieReply) return handleCookieReply(msg, ep, now);
  if (!admitHandshake(msg, ep, now)) return;
  auto id = identity();
  if (!id) return;
  if (type == noise::kMessageInitiation) {
    handleInitiation(msg, ep, *id, now);
  } else if (type == noise::kMessageResponse) {
    handleResponse(msg, ep, *id, now);
  }
}

void Device::Impl::handleCookieReply(std::span<const uint8_t> msg, const conn::Endpoint& ep, MonoTime now) {
  auto entry = indexes_.Lookup(noise::LoadLE32(msg.data() + noise::cookiereply::kReceiver));
  if (!entry) return;
  bool ok;
  {
    std::lock_guard lock(entry->peer->mu);
    if (!entry->peer->running) return;
    ok = entry->peer->session.ConsumeCookieReply(msg, now);
  }
  if (ok) log_.Verbosef("{} - Received cookie response from {}", entry->peer->name, ep.DstToString());
}

// Whether an initiation or response may be processed: its mac1 holds and, while under
// load, its mac2 proves the source's address (else the source gets a cookie reply) and the
// source is within its rate.
bool Device::Impl::admitHandshake(std::span<const uint8_t> msg, const conn::Endpoint& ep, MonoTime now) {
  if (!cookieChecker_.CheckMac1(msg)) {
    log_.Verbosef("Received packet with invalid mac1");
    return false;
  }
  if (!underLoad(now)) return true;
  const std::vector<uint8_t> source = ep.DstToBytes();
  if (!cookieChecker_.CheckMac2(msg, source, now)) {
    std::array<uint8_t, noise::kCookieReplySize> reply;
    uint32_t sender = noise::LoadLE32(msg.data() + 4);  // both messages put it there
    if (cookieChecker_.CreateReply(msg, sender, source, now, reply)) {
      log_.Verbosef("Sending cookie response for denied handshake message for {}", ep.DstToString());
      const std::span<const uint8_t> bufs[] = {reply};
      if (auto st = bind_.Send(bufs, ep); !st) log_.Errorf("Failed to send cookie reply: {}", st.error());
    }
    return false;
  }
  return rateLimiter_.Allow(ep.DstIP(), now);
}

// An initiation from a known peer that may handshake: answered with a response, whose
// keypair waits for the initiator's first transport message.
void Device::Impl::handleInitiation(std::span<const uint8_t> msg, const conn::Endpoint& ep,
                                    const noise::StaticKeypair& id, MonoTime now) {
  auto consumed = noise::ConsumeInitiation(msg, id, [&](const crypto::Key& key) -> std::optional<crypto::Secret32> {
    auto p = lookupPeer(key);
    if (!p) return std::nullopt;
    std::lock_guard lock(p->mu);
    if (!p->session.CanHandshake()) return std::nullopt;
    return p->session.StaticStatic();
  });
  if (!consumed) {
    log_.Verbosef("Received invalid initiation message from {}", ep.DstToString());
    return;
  }
  auto peer = lookupPeer(consumed->remoteStatic);
  if (!peer) return;
  noise::ReleasedIndexes released;
  std::optional<MonoTime> deadline;
  std::array<uint8_t, noise::kResponseSize> response;
  noise::KeypairPtr keypair;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    if (!peer->session.AcceptInitiation(*consumed, now, released)) {
      indexes_.Delete(released);
      return;  // replayed or flooding
    }
    peer->endpoint = ep;
    uint32_t index = indexes_.NewIndexForHandshake(peer);
    keypair = peer->session.CreateResponse(index, now, response, released);
    if (keypair) {
      indexes_.SwapIndexForKeypair(index, keypair);
    } else {
      indexes_.Delete(index);
    }
    deadline = peer->session.NextDeadline();
  }
  indexes_.Delete(released);
  log_.Verbosef("{} - Received handshake initiation", peer->name);
  if (!keypair) {
    log_.Errorf("{} - Failed to create response message", peer->name);
    return;
  }
  log_.Verbosef("{} - Sending handshake response", peer->name);
  const std::span<const uint8_t> bufs[] = {response};
  if (auto st = sendBuffers(*peer, ep, bufs); !st) {
    log_.Errorf("{} - Failed to send handshake response: {}", peer->name, st.error());
  }
  timersChanged(deadline);
}

// The response to our initiation: its keypair becomes the session's, confirmed to the
// responder by what we send at once.
void Device::Impl::handleResponse(std::span<const uint8_t> msg, const conn::Endpoint& ep,
                                  const noise::StaticKeypair& id, MonoTime now) {
  auto entry = indexes_.Lookup(noise::LoadLE32(msg.data() + noise::response::kReceiver));
  if (!entry || entry->keypair) return;  // not a handshake of ours in progress
  auto peer = entry->peer;
  noise::ReleasedIndexes released;
  std::optional<MonoTime> deadline;
  noise::KeypairPtr keypair;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    keypair = peer->session.ConsumeResponse(id, msg, now, WallNow(), released);
    if (keypair) {
      indexes_.SwapIndexForKeypair(keypair->localIndex, keypair);
      peer->endpoint = ep;
    }
    deadline = peer->session.NextDeadline();
  }
  indexes_.Delete(released);
  if (!keypair) {
    log_.Verbosef("Received invalid response message from {}", ep.DstToString());
    return;
  }
  log_.Verbosef("{} - Received handshake response", peer->name);
  timersChanged(deadline);
  sendStaged(peer, true);  // confirms the session to the responder, and sends what waited
}

}  // namespace norvan::wg::device
