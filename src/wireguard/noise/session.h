// One peer's protocol core: its handshake, keypairs, cookie state and timers, driven with
// bytes and the current time. It decides what to send and what to accept; the device owns
// the threads, sockets and index table, runs the ciphers (possibly in parallel, through the
// keypairs this core hands out) and logs.
//
// Index bookkeeping: a local index names a handshake in progress and then the keypair it
// became. Operations that abandon one report it in ReleasedIndexes so that the device can
// drop it from its table.
//
// Threads: not thread-safe; the device holds the peer's lock around every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "wireguard/noise/cookie.h"
#include "wireguard/noise/handshake.h"
#include "wireguard/noise/keypair.h"
#include "wireguard/noise/timers.h"

namespace norvan::wg::noise {

class Session {
 public:
  explicit Session(const Key& remoteStatic, JitterFunc jitter = RandomJitter);

  const Key& RemoteStatic() const { return hs_.remoteStatic; }

  // Configuration.
  void SetPresharedKey(const Secret32& psk) { hs_.presharedKey = psk; }
  const Secret32& PresharedKey() const { return hs_.presharedKey; }
  // The local static key changed (nullptr: unset): recomputes DH(local, remote).
  void SetLocalKey(const StaticKeypair* local);
  bool CanHandshake() const { return !hs_.staticStatic.IsZero(); }
  const Secret32& StaticStatic() const { return hs_.staticStatic; }
  void SetPersistentKeepalive(uint16_t seconds) { timers_.SetPersistentKeepalive(seconds); }
  uint16_t PersistentKeepalive() const { return timers_.PersistentKeepalive(); }

  // --- Handshake ---------------------------------------------------------------------
  enum class Initiation { Created, RateLimited, Failed };
  // An initiation with MACs, unless one went out less than kRekeyTimeout ago. A first try
  // (not a retry) resets the attempt count.
  Initiation CreateInitiation(const StaticKeypair& local, uint32_t localIndex, MonoTime now, WallTime wallNow,
                              bool isRetry, std::span<uint8_t, kInitiationSize> out, ReleasedIndexes& released);
  // The local index of the exchange in progress (0: none).
  uint32_t HandshakeIndex() const { return hs_.localIndex; }

  // Responder. AcceptInitiation judges a consumed initiation (replay, flood); then
  // CreateResponse writes the response and derives the keypair, which waits as `next`.
  bool AcceptInitiation(ConsumedInitiation& c, MonoTime now, ReleasedIndexes& released);
  KeypairPtr CreateResponse(uint32_t localIndex, MonoTime now, std::span<uint8_t, kResponseSize> out,
                            ReleasedIndexes& released);
  // Initiator: consumes the response and derives the keypair, which becomes current.
  KeypairPtr ConsumeResponse(const StaticKeypair& local, std::span<const uint8_t> msg, MonoTime now, WallTime wallNow,
                             ReleasedIndexes& released);
  bool ConsumeCookieReply(std::span<const uint8_t> msg, MonoTime now) { return cookies_.ConsumeReply(msg, now); }

  // --- Transport ---------------------------------------------------------------------
  struct SendReservation {
    KeypairPtr keypair;
    uint64_t firstCounter = 0;
  };
  // Counters for `count` packets on the current keypair, or nullopt when there is no keypair
  // that may still send (the caller stages the packets and starts a handshake).
  std::optional<SendReservation> ReserveSend(std::size_t count, MonoTime now);
  // After transport packets went out on `kp`; true when the session wants a new handshake
  // (the keypair is getting old or used up).
  bool OnTransportSent(const Keypair& kp, bool anyData, MonoTime now);

  struct ReceiveVerdict {
    bool accepted = false;
    bool keypairConfirmed = false;  // a responder's new keypair went live: send staged packets
    bool wantHandshake = false;
  };
  // A transport packet that decrypted with `kp`: replay window, keypair rotation, timers.
  ReceiveVerdict OnTransportReceived(const KeypairPtr& kp, uint64_t counter, bool isData, MonoTime now, WallTime wallNow,
                                     ReleasedIndexes& released);
  // Handshake messages authenticated as coming from this peer.
  void OnHandshakeReceived(MonoTime now);

  // --- Timers ------------------------------------------------------------------------
  // Fires expired timers; applies key zeroing itself and reports the rest.
  TimerActions PollTimers(MonoTime now, ReleasedIndexes& released);
  std::optional<MonoTime> NextDeadline() const { return timers_.NextDeadline(); }
  PeerTimers& Timers() { return timers_; }

  // Forgets every key and stops the timers (the peer stopped or was removed).
  void Reset(ReleasedIndexes& released);
  // Stops sending on the present keypairs, e.g. after the local key changed.
  void ExpireCurrentKeypairs();
  // The session moved to another path: the next initiation may go at once, even within
  // the rekey time-out of the last one.
  void PathMoved() { hs_.lastSentInitiation.reset(); }

  std::optional<WallTime> LastHandshake() const { return lastHandshake_; }
  const Keypairs& keypairs() const { return keypairs_; }

 private:
  void handshakeComplete(WallTime wallNow);
  void zeroKeys(ReleasedIndexes& released);

  Handshake hs_;
  Keypairs keypairs_;
  CookieGenerator cookies_;
  PeerTimers timers_;
  std::optional<WallTime> lastHandshake_;
};

}  // namespace norvan::wg::noise
