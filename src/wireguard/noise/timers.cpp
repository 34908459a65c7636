/*
 * Packet and handshake events only write optional deadlines, and Poll turns the expired ones into
 * a TimerActions value for the caller to carry out. A deadline is cleared when it fires, so
 * repetition depends on the caller reporting what it then sent through HandshakeInitiated and the
 * AnyAuthenticatedPacket methods. An empty optional means the timer is not armed.
 */
#include "wireguard/noise/timers.h"

#include <algorithm>

#include "wireguard/crypto/crypto.h"
#include "wireguard/noise/constants.h"

namespace norvan::wg::noise {

Duration RandomJitter() {
  auto maxNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kRekeyTimeoutJitterMax).count();
  // The remainder stays below maxNs, which has to be above zero: with a maxNs of 10, a draw of 27
  // gives 7 ns.
  return std::chrono::nanoseconds(static_cast<int64_t>(crypto::RandomUint64() % static_cast<uint64_t>(maxNs)));
}

void PeerTimers::DataSent(MonoTime now) {
  // Only the first send arms the deadline; later sends leave it in place, so steady sending cannot
  // keep postponing the check for a silent peer.
  if (!newHandshake_) newHandshake_ = now + kKeepaliveTimeout + kRekeyTimeout + jitter_();
}

void PeerTimers::DataReceived(MonoTime now) {
  if (!sendKeepalive_) {
    sendKeepalive_ = now + kKeepaliveTimeout;
  } else {
    needAnotherKeepalive_ = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() { sendKeepalive_.reset(); }

void PeerTimers::AnyAuthenticatedPacketReceived() { newHandshake_.reset(); }

void PeerTimers::AnyAuthenticatedPacketTraversal(MonoTime now) {
  if (persistentKeepalive_ > 0) persistentKeepaliveAt_ = now + std::chrono::seconds(persistentKeepalive_);
}

void PeerTimers::HandshakeInitiated(MonoTime now) { retransmitHandshake_ = now + kRekeyTimeout + jitter_(); }

void PeerTimers::HandshakeComplete() {
  retransmitHandshake_.reset();
  handshakeAttempts_ = 0;
  sentLastMinuteHandshake = false;
}

void PeerTimers::SessionDerived(MonoTime now) { zeroKeyMaterial_ = now + 3 * kRejectAfterTime; }

TimerActions PeerTimers::Poll(MonoTime now) {
  TimerActions a;
  if (due(retransmitHandshake_, now)) {
    retransmitHandshake_.reset();
    // The count is tested before it is incremented, so kMaxTimerHandshakes + 1 retries are
    // possible: with a limit of 2, counts 0, 1 and 2 retry and 3 gives up.
    if (handshakeAttempts_ > kMaxTimerHandshakes) {
      a.giveUp = true;
      sendKeepalive_.reset();
      // Keys still go after a while even when no session was ever derived.
      if (!zeroKeyMaterial_) zeroKeyMaterial_ = now + 3 * kRejectAfterTime;
    } else {
      ++handshakeAttempts_;
      a.sendInitiation = true;
      a.initiationIsRetry = true;
      a.retryAttempt = handshakeAttempts_ + 1;
      a.clearEndpointSource = true;
    }
  }
  if (due(sendKeepalive_, now)) {
    sendKeepalive_.reset();
    a.sendKeepalive = true;
    if (needAnotherKeepalive_) {
      needAnotherKeepalive_ = false;
      sendKeepalive_ = now + kKeepaliveTimeout;
    }
  }
  if (due(newHandshake_, now)) {
    newHandshake_.reset();
    // A retransmission due in the same poll keeps its retry flags, and one initiation serves both.
    if (!a.sendInitiation) {
      a.sendInitiation = true;
      a.initiationIsRetry = false;
    }
    a.stoppedHearing = true;
    a.clearEndpointSource = true;
  }
  if (due(zeroKeyMaterial_, now)) {
    zeroKeyMaterial_.reset();
    a.zeroKeys = true;
  }
  if (due(persistentKeepaliveAt_, now)) {
    persistentKeepaliveAt_.reset();
    // The interval may have been set to 0 after the deadline was armed; it then lapses without a
    // packet.
    if (persistentKeepalive_ > 0) a.sendKeepalive = true;
  }
  return a;
}

std::optional<MonoTime> PeerTimers::NextDeadline() const {
  std::optional<MonoTime> next;
  for (const auto* t : {&retransmitHandshake_, &sendKeepalive_, &newHandshake_, &zeroKeyMaterial_,
                        &persistentKeepaliveAt_}) {
    if (*t && (!next || **t < *next)) next = *t;
  }
  return next;
}

void PeerTimers::Stop() {
  retransmitHandshake_.reset();
  sendKeepalive_.reset();
  newHandshake_.reset();
  zeroKeyMaterial_.reset();
  persistentKeepaliveAt_.reset();
  needAnotherKeepalive_ = false;
  handshakeAttempts_ = 0;
  sentLastMinuteHandshake = false;
}

}  // namespace norvan::wg::noise
