// One peer's handshake: the WireGuard initiation and response messages built on the
// IKpsk2 bodies (symmetric.h), TAI64N timestamps with replay and flood protection, and the
// derivation of transport keys once a handshake completes.
//
// Sans-IO: functions take the current time and bytes and return bytes. A Handshake belongs
// to one peer and is used under that peer's lock (see device/peer.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "wireguard/noise/constants.h"
#include "wireguard/noise/symmetric.h"

namespace norvan::wg::noise {

using Tai64n = std::array<uint8_t, 12>;
// TAI64N of a wall time; the nanoseconds are rounded down to 2^24 ns so that the timestamp
// does not leak a fine-grained clock.
Tai64n MakeTai64n(WallTime t);
// a > b as timestamps (big-endian byte order).
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

enum class HandshakeState { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct Handshake {
  // Configuration.
  Key remoteStatic{};
  Secret32 presharedKey;
  Secret32 staticStatic;  // DH(local static, remote static); zero when not computable

  // State of the exchange in progress.
  HandshakeState state = HandshakeState::Zeroed;
  SymmetricState st;
  Secret32 localEphemeral;
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  // Kept across exchanges.
  Tai64n lastTimestamp{};
  std::optional<MonoTime> lastInitiationConsumption;
  std::optional<MonoTime> lastSentInitiation;

  // Forgets the exchange in progress and its secrets.
  void Clear();
};

// Fills out[0, kMac1) of an initiation (the caller adds the MACs).
bool CreateInitiation(Handshake& hs, const StaticKeypair& local, uint32_t localIndex, const Tai64n& timestamp,
                      std::span<uint8_t, kInitiationSize> out);

// An initiation whose cryptography checked out, before the peer's state has judged it.
struct ConsumedInitiation {
  SymmetricState st;
  Key remoteStatic{};
  Key remoteEphemeral{};
  uint32_t senderIndex = 0;
  Tai64n timestamp{};
};
// Decrypts an initiation (MACs already checked). `staticStatic` maps the initiator's static
// key to the precomputed DH of the peer it belongs to, or nullopt for an unknown key.
std::optional<ConsumedInitiation> ConsumeInitiation(std::span<const uint8_t> msg, const StaticKeypair& local,
                                                    const StaticStaticFunc& staticStatic);
// The peer's verdict: refuses replayed timestamps and initiations that come faster than one
// per kHandshakeInitiationRate; otherwise takes the exchange over.
bool AcceptInitiation(Handshake& hs, ConsumedInitiation& c, MonoTime now);

// Responder: fills out[0, kMac1) of the response to the accepted initiation.
bool CreateResponse(Handshake& hs, uint32_t localIndex, std::span<uint8_t, kResponseSize> out);
// Initiator: consumes a response to its initiation (MACs checked, receiver index matched).
bool ConsumeResponse(Handshake& hs, const StaticKeypair& local, std::span<const uint8_t> msg);

// Transport keys of a completed exchange; clears the exchange.
struct TransportKeys {
  Secret32 send;
  Secret32 receive;
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};
std::optional<TransportKeys> DeriveTransportKeys(Handshake& hs);

}  // namespace norvan::wg::noise
