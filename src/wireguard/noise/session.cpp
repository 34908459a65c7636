/*
 * Ties one peer's handshake, keypair slots, cookies and timers together. A finished handshake
 * becomes a keypair, which an initiator can send on at once, while a responder's waits until a
 * received packet confirms it. Sending reserves counters first and reports back later, and
 * receiving reports after decryption, so the ciphers run outside this code.
 */
#include "wireguard/noise/session.h"

namespace norvan::wg::noise {

Session::Session(const Key& remoteStatic, JitterFunc jitter) : timers_(std::move(jitter)) {
  hs_.remoteStatic = remoteStatic;
  cookies_.Init(remoteStatic);
}

void Session::SetLocalKey(const StaticKeypair* local) {
  // CanHandshake takes a zero secret to mean no handshake is possible, so a missing key or failed
  // DH must not leave the old value behind.
  if (local == nullptr || !crypto::SharedSecret(local->privateKey, hs_.remoteStatic, &hs_.staticStatic)) {
    hs_.staticStatic.Wipe();
  }
}

Session::Initiation Session::CreateInitiation(const StaticKeypair& local, uint32_t localIndex, MonoTime now,
                                              WallTime wallNow, bool isRetry, std::span<uint8_t, kInitiationSize> out,
                                              ReleasedIndexes& released) {
  // Comes before the rate limit, so even a refused first try resets the count.
  if (!isRetry) timers_.ResetHandshakeAttempts();
  if (hs_.lastSentInitiation && now - *hs_.lastSentInitiation < kRekeyTimeout) return Initiation::RateLimited;
  // Read before the call, which starts an exchange under a new index; released only on success.
  uint32_t previous = hs_.localIndex;
  if (!noise::CreateInitiation(hs_, local, localIndex, MakeTai64n(wallNow), out)) return Initiation::Failed;
  released.Add(previous);
  hs_.lastSentInitiation = now;
  cookies_.AddMacs(out, now);
  timers_.AnyAuthenticatedPacketTraversal(now);
  timers_.AnyAuthenticatedPacketSent();
  timers_.HandshakeInitiated(now);
  return Initiation::Created;
}

bool Session::AcceptInitiation(ConsumedInitiation& c, MonoTime now, ReleasedIndexes& released) {
  uint32_t previous = hs_.localIndex;
  if (!noise::AcceptInitiation(hs_, c, now)) return false;
  released.Add(previous);  // an initiation of ours that crossed theirs is abandoned
  OnHandshakeReceived(now);
  return true;
}

KeypairPtr Session::CreateResponse(uint32_t localIndex, MonoTime now, std::span<uint8_t, kResponseSize> out,
                                   ReleasedIndexes& released) {
  if (!noise::CreateResponse(hs_, localIndex, out)) return nullptr;
  // Deriving clears the exchange, so from here on the index belongs to the keypair and is not
  // released.
  auto keys = DeriveTransportKeys(hs_);
  if (!keys) return nullptr;
  auto kp = std::make_shared<Keypair>(keys->send, keys->receive, false, keys->localIndex, keys->remoteIndex, now);
  keypairs_.Install(kp, released);
  cookies_.AddMacs(out, now);
  // The handshake is not marked complete yet: that waits for the first transport packet on this
  // keypair, in OnTransportReceived.
  timers_.SessionDerived(now);
  timers_.AnyAuthenticatedPacketTraversal(now);
  timers_.AnyAuthenticatedPacketSent();
  return kp;
}

KeypairPtr Session::ConsumeResponse(const StaticKeypair& local, std::span<const uint8_t> msg, MonoTime now,
                                    WallTime wallNow, ReleasedIndexes& released) {
  if (!noise::ConsumeResponse(hs_, local, msg)) return nullptr;
  auto keys = DeriveTransportKeys(hs_);
  if (!keys) return nullptr;
  auto kp = std::make_shared<Keypair>(keys->send, keys->receive, true, keys->localIndex, keys->remoteIndex, now);
  keypairs_.Install(kp, released);
  OnHandshakeReceived(now);
  timers_.SessionDerived(now);
  handshakeComplete(wallNow);
  return kp;
}

void Session::OnHandshakeReceived(MonoTime now) {
  timers_.AnyAuthenticatedPacketTraversal(now);
  timers_.AnyAuthenticatedPacketReceived();
}

void Session::handshakeComplete(WallTime wallNow) {
  timers_.HandshakeComplete();
  lastHandshake_ = wallNow;
}

std::optional<Session::SendReservation> Session::ReserveSend(std::size_t count, MonoTime now) {
  const KeypairPtr& kp = keypairs_.current;
  if (!kp || now - kp->created >= kRejectAfterTime) return std::nullopt;
  uint64_t first = kp->sendNonce.load(std::memory_order_relaxed);
  // Subtracting instead of adding keeps a large count from overflowing. With 2 counters left, a
  // request for 3 is refused whole, and the counter is pinned at the limit so that later, smaller
  // requests fail too.
  if (first >= kRejectAfterMessages || kRejectAfterMessages - first < count) {
    kp->sendNonce.store(kRejectAfterMessages, std::memory_order_relaxed);
    return std::nullopt;
  }
  // A separate load and store hand out distinct ranges only because the caller holds the peer's
  // lock.
  kp->sendNonce.store(first + count, std::memory_order_relaxed);
  return SendReservation{kp, first};
}

bool Session::OnTransportSent(const Keypair& kp, bool anyData, MonoTime now) {
  timers_.AnyAuthenticatedPacketTraversal(now);
  timers_.AnyAuthenticatedPacketSent();
  if (anyData) timers_.DataSent(now);
  const KeypairPtr& current = keypairs_.current;
  if (!current || current.get() != &kp) return false;
  // Either side asks for a rekey by message count but only the initiator by age, so the two ends
  // do not both start one when the keypair gets old.
  return current->sendNonce.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
         (current->isInitiator && now - current->created > kRekeyAfterTime);
}

Session::ReceiveVerdict Session::OnTransportReceived(const KeypairPtr& kp, uint64_t counter, bool isData,
                                                     MonoTime now, WallTime wallNow, ReleasedIndexes& released) {
  ReceiveVerdict v;
  // Only the keypairs this session still holds count: a packet for a keypair dropped since
  // it was looked up is stale.
  if (kp != keypairs_.current && kp != keypairs_.previous && kp != keypairs_.next) return v;
  if (now - kp->created >= kRejectAfterTime) return v;
  // Last of the checks because it records the counter; a packet refused for another reason must
  // leave the window alone.
  if (!kp->replay.ValidateCounter(counter, kRejectAfterMessages)) return v;
  v.accepted = true;
  if (keypairs_.Confirm(kp.get(), released)) {
    handshakeComplete(wallNow);
    v.keypairConfirmed = true;
  }
  const KeypairPtr& current = keypairs_.current;
  // Asks for a new handshake while there is still time before the keypair is rejected; once set,
  // the flag keeps later packets from asking again.
  if (current && current->isInitiator && !timers_.sentLastMinuteHandshake &&
      now - current->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    timers_.sentLastMinuteHandshake = true;
    v.wantHandshake = true;
  }
  timers_.AnyAuthenticatedPacketTraversal(now);
  timers_.AnyAuthenticatedPacketReceived();
  if (isData) timers_.DataReceived(now);
  return v;
}

TimerActions Session::PollTimers(MonoTime now, ReleasedIndexes& released) {
  TimerActions a = timers_.Poll(now);
  if (a.zeroKeys) zeroKeys(released);
  return a;
}

void Session::zeroKeys(ReleasedIndexes& released) {
  keypairs_.Clear(released);
  // Taken before Clear forgets it. Three keypair slots and this index just fill the four places in
  // ReleasedIndexes, so `released` should arrive empty.
  released.Add(hs_.localIndex);
  hs_.Clear();
}

void Session::Reset(ReleasedIndexes& released) {
  zeroKeys(released);
  timers_.Stop();
  hs_.lastSentInitiation.reset();  // a restarted peer may handshake at once
}

void Session::ExpireCurrentKeypairs() {
  keypairs_.ExpireSending();
  hs_.lastSentInitiation.reset();  // the next data packet may start a handshake at once
}

}  // namespace norvan::wg::noise
