// A peer's protocol timers as a pure state machine: events from the send and receive paths
// arm or stop deadlines, and Poll(now) fires what has expired and says what the device must
// do. No threads or clocks here: the device polls at NextDeadline(), tests advance a fake
// clock.
//
//   retransmit handshake  RekeyTimeout + jitter after an initiation; retries until
//                         RekeyAttemptTime has passed, then gives up
//   send keepalive        KeepaliveTimeout after receiving data without sending anything
//   new handshake         KeepaliveTimeout + RekeyTimeout + jitter after sending data
//                         without hearing back
//   zero key material     3 * RejectAfterTime after a session was derived
//   persistent keepalive  the configured interval after any authenticated packet
//
// Threads: used under the peer's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"

namespace norvan::wg::noise {

// Random extra delay in [0, kRekeyTimeoutJitterMax) so that peers do not retry in lockstep.
using JitterFunc = std::function<Duration()>;
Duration RandomJitter();

struct TimerActions {
  bool sendInitiation = false;
  bool initiationIsRetry = false;
  int retryAttempt = 0;         // the attempt number of a retransmission
  bool stoppedHearing = false;  // a new handshake because the peer went quiet
  bool sendKeepalive = false;
  bool giveUp = false;          // drop staged packets: the handshake did not complete
  bool zeroKeys = false;
  bool clearEndpointSource = false;

  bool Any() const { return sendInitiation || sendKeepalive || giveUp || zeroKeys; }
};

class PeerTimers {
 public:
  explicit PeerTimers(JitterFunc jitter = RandomJitter) : jitter_(std::move(jitter)) {}

  void SetPersistentKeepalive(uint16_t seconds) { persistentKeepalive_ = seconds; }
  uint16_t PersistentKeepalive() const { return persistentKeepalive_; }

  void DataSent(MonoTime now);
  void DataReceived(MonoTime now);
  void AnyAuthenticatedPacketSent();
  void AnyAuthenticatedPacketReceived();
  void AnyAuthenticatedPacketTraversal(MonoTime now);
  void HandshakeInitiated(MonoTime now);
  void HandshakeComplete();
  void SessionDerived(MonoTime now);
  // A handshake started for a reason other than a retransmission resets the attempt count.
  void ResetHandshakeAttempts() { handshakeAttempts_ = 0; }
  int HandshakeAttempts() const { return handshakeAttempts_; }

  bool sentLastMinuteHandshake = false;

  TimerActions Poll(MonoTime now);
  std::optional<MonoTime> NextDeadline() const;
  // Disarms everything (the peer stopped).
  void Stop();

 private:
  static bool due(const std::optional<MonoTime>& t, MonoTime now) { return t && *t <= now; }

  JitterFunc jitter_;
  std::optional<MonoTime> retransmitHandshake_;
  std::optional<MonoTime> sendKeepalive_;
  std::optional<MonoTime> newHandshake_;
  std::optional<MonoTime> zeroKeyMaterial_;
  std::optional<MonoTime> persistentKeepaliveAt_;
  bool needAnotherKeepalive_ = false;
  int handshakeAttempts_ = 0;
  uint16_t persistentKeepalive_ = 0;
};

}  // namespace norvan::wg::noise
