// The Noise framework's symmetric state and the two message bodies of the IKpsk2 pattern
// (25519, ChaChaPoly, BLAKE2s), with the prologue and the payloads as parameters. The
// WireGuard handshake (handshake.h) places these bodies inside its messages; keeping them
// apart lets the published Noise vectors check the cryptography byte for byte.
//
//   -> e, es, s, ss, payload        (initiation body: 32 + 48 + payload + 16 bytes)
//   <- e, ee, se, psk, payload      (response body: 32 + payload + 16 bytes)
//
// Threads: plain values and functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "wireguard/crypto/crypto.h"
#include "wireguard/crypto/secret.h"

namespace norvan::wg::noise {

using crypto::Key;
using crypto::Secret32;

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

inline constexpr std::size_t kInitiationBodyOverhead = 32 + 48 + 16;
inline constexpr std::size_t kResponseBodyOverhead = 32 + 16;

struct StaticKeypair {
  Secret32 privateKey;
  Key publicKey{};
};

// Chaining key ck, handshake hash h and the current cipher key (used with nonce 0..n).
class SymmetricState {
 public:
  // h = HASH(protocol name) (or the name padded when it fits in 32 bytes), ck = h.
  static SymmetricState Initialize(std::string_view protocolName);

  void MixHash(std::span<const uint8_t> data);
  // ck, k = KDF2(ck, ikm).
  void MixKey(std::span<const uint8_t> ikm);
  // ck, t, k = KDF3(ck, ikm); MixHash(t).
  void MixKeyAndHash(std::span<const uint8_t> ikm);
  // out = AEAD(k, n++, plain, h); MixHash(out). out has plain.size() + 16 bytes.
  bool EncryptAndHash(std::span<const uint8_t> plain, uint8_t* out);
  bool DecryptAndHash(std::span<const uint8_t> cipher, uint8_t* out);
  // The two transport keys: (initiator to responder, responder to initiator).
  void Split(Secret32* first, Secret32* second) const;

  const Key& hash() const { return h_; }
  const Secret32& chainingKey() const { return ck_; }
  void Wipe();

 private:
  Secret32 ck_;
  Key h_{};
  Secret32 k_;
  uint64_t n_ = 0;
  bool hasKey_ = false;
};

// The state both sides start from: Initialize(construction), MixHash(prologue),
// MixHash(responder static public key).
SymmetricState InitialState(std::span<const uint8_t> prologue, const Key& responderStatic);

// Initiator: writes e, es, s, ss, payload into out (kInitiationBodyOverhead + payload bytes).
bool WriteInitiationBody(SymmetricState& st, const StaticKeypair& local, const Key& remoteStatic,
                         const Secret32& ephemeralPrivate, std::span<const uint8_t> payload, uint8_t* out);

// Responder: reads the initiation body. `staticStatic` is asked for DH(local static, initiator
// static) once the initiator's static key is known; nullopt refuses the initiator (an unknown
// peer). On success payloadOut holds the payload (body size - overhead bytes).
struct InitiationPeerInfo {
  Key remoteStatic{};
  Key remoteEphemeral{};
};
using StaticStaticFunc = std::function<std::optional<Secret32>(const Key& initiatorStatic)>;
bool ReadInitiationBody(SymmetricState& st, const StaticKeypair& local, std::span<const uint8_t> body,
                        const StaticStaticFunc& staticStatic, uint8_t* payloadOut, InitiationPeerInfo* info);

// Responder: writes e, ee, se, psk, payload.
bool WriteResponseBody(SymmetricState& st, const Secret32& ephemeralPrivate, const Key& remoteEphemeral,
                       const Key& remoteStatic, const Secret32& presharedKey, std::span<const uint8_t> payload,
                       uint8_t* out);

// Initiator: reads the response body.
bool ReadResponseBody(SymmetricState& st, const Secret32& localEphemeral, const Secret32& localStatic,
                      const Secret32& presharedKey, std::span<const uint8_t> body, uint8_t* payloadOut,
                      Key* remoteEphemeral);

}  // namespace norvan::wg::noise
