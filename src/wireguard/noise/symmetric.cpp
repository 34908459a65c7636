/*
 * Builds and reads the two handshake bodies on a running state of chaining key, transcript hash
 * and cipher key. Writer and reader must make the same mixing calls in the same order, since each
 * encrypted field is authenticated against the hash of what came before it. A failed read or write
 * can leave the state partly advanced, so the exchange has to start again from a fresh one.
 */
#include "wireguard/noise/symmetric.h"

#include <cstring>

#include "wireguard/crypto/aead.h"

namespace norvan::wg::noise {

using crypto::Bytes;

SymmetricState SymmetricState::Initialize(std::string_view protocolName) {
  SymmetricState st;
  // The 37-character kConstruction takes the hashing branch; a name of up to 32 bytes ends up
  // zero-padded because h_ starts as zeros.
  if (protocolName.size() <= 32) {
    std::memcpy(st.h_.data(), protocolName.data(), protocolName.size());
  } else {
    crypto::Hash({crypto::AsBytes(protocolName)}, st.h_.data());
  }
  std::memcpy(st.ck_.data(), st.h_.data(), 32);
  return st;
}

void SymmetricState::MixHash(std::span<const uint8_t> data) { crypto::Hash({h_, data}, h_.data()); }

void SymmetricState::MixKey(std::span<const uint8_t> ikm) {
  // A temporary, because ck_ is itself an input to the KDF that produces its successor.
  Secret32 ck;
  crypto::Kdf(ck_.span(), ikm, &ck, &k_);
  ck_ = ck;
  // Restarting the nonce is allowed only because k_ has just been replaced; one key must not see
  // the same nonce twice.
  n_ = 0;
  hasKey_ = true;
}

void SymmetricState::MixKeyAndHash(std::span<const uint8_t> ikm) {
  Secret32 ck, t;
  crypto::Kdf(ck_.span(), ikm, &ck, &t, &k_);
  ck_ = ck;
  MixHash(t.span());
  n_ = 0;
  hasKey_ = true;
}

bool SymmetricState::EncryptAndHash(std::span<const uint8_t> plain, uint8_t* out) {
  if (!hasKey_) return false;  // every use in this pattern follows a MixKey
  if (!crypto::Seal(k_.span(), n_++, plain, h_, out)) return false;
  // Ciphertext and tag are hashed, not the plaintext, so both sides mix the same bytes.
  MixHash(Bytes(out, plain.size() + crypto::kTagSize));
  return true;
}

bool SymmetricState::DecryptAndHash(std::span<const uint8_t> cipher, uint8_t* out) {
  if (!hasKey_ || cipher.size() < crypto::kTagSize) return false;
  if (!crypto::Open(k_.span(), n_, cipher, h_, out)) return false;
  // Nonce and hash move only after the tag checks out. `cipher` is still read below, so `out` must
  // not overlap it.
  ++n_;
  MixHash(cipher);
  return true;
}

void SymmetricState::Split(Secret32* first, Secret32* second) const { crypto::Kdf(ck_.span(), {}, first, second); }

void SymmetricState::Wipe() {
  ck_.Wipe();
  k_.Wipe();
  h_.fill(0);
  n_ = 0;
  hasKey_ = false;
}

SymmetricState InitialState(std::span<const uint8_t> prologue, const Key& responderStatic) {
  SymmetricState st = SymmetricState::Initialize(kConstruction);
  st.MixHash(prologue);
  // An initiator holding the wrong responder key starts from another hash, and its first encrypted
  // field fails to decrypt.
  st.MixHash(responderStatic);
  return st;
}

bool WriteInitiationBody(SymmetricState& st, const StaticKeypair& local, const Key& remoteStatic,
                         const Secret32& ephemeralPrivate, std::span<const uint8_t> payload, uint8_t* out) {
  // e (a psk pattern also mixes the ephemeral into the key)
  const Key ephemeralPublic = crypto::PublicKey(ephemeralPrivate);
  std::memcpy(out, ephemeralPublic.data(), 32);
  st.MixHash(ephemeralPublic);
  st.MixKey(ephemeralPublic);
  // es
  Secret32 dh;
  if (!crypto::SharedSecret(ephemeralPrivate, remoteStatic, &dh)) return false;
  st.MixKey(dh.span());
  // s
  if (!st.EncryptAndHash(local.publicKey, out + 32)) return false;
  // ss
  if (!crypto::SharedSecret(local.privateKey, remoteStatic, &dh)) return false;
  st.MixKey(dh.span());
  // The payload follows the 32-byte ephemeral and the 48-byte sealed static key (32 + 16 for the
  // tag), so it starts at offset 80.
  return st.EncryptAndHash(payload, out + 32 + 48);
}

bool ReadInitiationBody(SymmetricState& st, const StaticKeypair& local, std::span<const uint8_t> body,
                        const StaticStaticFunc& staticStatic, uint8_t* payloadOut, InitiationPeerInfo* info) {
  if (body.size() < kInitiationBodyOverhead) return false;
  std::memcpy(info->remoteEphemeral.data(), body.data(), 32);
  st.MixHash(info->remoteEphemeral);
  st.MixKey(info->remoteEphemeral);
  Secret32 dh;
  if (!crypto::SharedSecret(local.privateKey, info->remoteEphemeral, &dh)) return false;
  st.MixKey(dh.span());
  // This yields only the key the sender claims; that it holds the private half is proved by the
  // last decryption, whose key includes ss.
  if (!st.DecryptAndHash(body.subspan(32, 48), info->remoteStatic.data())) return false;
  std::optional<Secret32> ss = staticStatic(info->remoteStatic);
  if (!ss || ss->IsZero()) return false;
  st.MixKey(ss->span());
  return st.DecryptAndHash(body.subspan(32 + 48), payloadOut);
}

bool WriteResponseBody(SymmetricState& st, const Secret32& ephemeralPrivate, const Key& remoteEphemeral,
                       const Key& remoteStatic, const Secret32& presharedKey, std::span<const uint8_t> payload,
                       uint8_t* out) {
  const Key ephemeralPublic = crypto::PublicKey(ephemeralPrivate);
  std::memcpy(out, ephemeralPublic.data(), 32);
  st.MixHash(ephemeralPublic);
  st.MixKey(ephemeralPublic);
  Secret32 dh;
  if (!crypto::SharedSecret(ephemeralPrivate, remoteEphemeral, &dh)) return false;  // ee
  st.MixKey(dh.span());
  if (!crypto::SharedSecret(ephemeralPrivate, remoteStatic, &dh)) return false;  // se
  st.MixKey(dh.span());
  // First use of the preshared key, so a mismatch shows up only when the initiator decrypts the
  // payload.
  st.MixKeyAndHash(presharedKey.span());
  return st.EncryptAndHash(payload, out + 32);
}

bool ReadResponseBody(SymmetricState& st, const Secret32& localEphemeral, const Secret32& localStatic,
                      const Secret32& presharedKey, std::span<const uint8_t> body, uint8_t* payloadOut,
                      Key* remoteEphemeral) {
  if (body.size() < kResponseBodyOverhead) return false;
  std::memcpy(remoteEphemeral->data(), body.data(), 32);
  st.MixHash(*remoteEphemeral);
  st.MixKey(*remoteEphemeral);
  Secret32 dh;
  if (!crypto::SharedSecret(localEphemeral, *remoteEphemeral, &dh)) return false;  // ee
  st.MixKey(dh.span());
  if (!crypto::SharedSecret(localStatic, *remoteEphemeral, &dh)) return false;  // se
  st.MixKey(dh.span());
  st.MixKeyAndHash(presharedKey.span());
  // A body of exactly 48 bytes carries an empty payload, and its tag alone then confirms the keys
  // mixed above.
  return st.DecryptAndHash(body.subspan(32), payloadOut);
}

}  // namespace norvan::wg::noise
