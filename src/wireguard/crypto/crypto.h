// The primitives of the WireGuard protocol on OpenSSL 3 libcrypto: BLAKE2s-256 (HASH), keyed
// BLAKE2s with a 16-byte output (MAC), HMAC over BLAKE2s-256 and the HKDF-style KDF built
// on it, X25519, and the random source. Key text forms (hex as the configuration protocol
// writes keys, standard Base64 as people write them) live here too.
//
// Threads: every function is safe to call from any thread; the OpenSSL algorithm objects
// are fetched once and shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wireguard/crypto/secret.h"

namespace norvan::wg::crypto {

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// BLAKE2s-256 of the concatenated parts.
void Hash(std::initializer_list<Bytes> parts, uint8_t out[32]);
Key Hash(std::initializer_list<Bytes> parts);

// Keyed BLAKE2s with a 16-byte digest (key of 1 to 32 bytes) over the concatenated parts.
void Mac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[16]);

// HMAC with BLAKE2s-256 as the hash function.
void Hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[32]);

// The protocol's KDF_n: t0 = HMAC(key, input); t1 = HMAC(t0, 0x1); t_i = HMAC(t0, t_{i-1} || i).
// Writes t1..tn into the non-null outputs (n = number of outputs given, 1 to 3).
void Kdf(Bytes key, Bytes input, Secret32* t1, Secret32* t2 = nullptr, Secret32* t3 = nullptr);

// Initialises libsodium once; aborts when it cannot (nothing of the engine works then).
void EnsureSodium();

// A fresh X25519 private key, clamped.
Secret32 GeneratePrivateKey();
// The public key of a private key (clamping applied as X25519 does).
Key PublicKey(const Secret32& privateKey);
// X25519(private, public); false when the result is all zeros (a low-order point) or the
// operation fails.
bool SharedSecret(const Secret32& privateKey, const Key& publicKey, Secret32* out);

// Cryptographically random bytes; aborts when the system has no entropy (nothing else works
// then).
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();
uint64_t RandomUint64();

// 64 lower-case hex digits.
std::string KeyToHex(std::span<const uint8_t, kKeySize> key);
// Exactly 64 hex digits (either case).
std::optional<Key> KeyFromHex(std::string_view hex);
std::optional<Secret32> SecretFromHex(std::string_view hex);
// Standard Base64 (44 characters with padding).
std::string KeyToBase64(std::span<const uint8_t, kKeySize> key);
std::optional<Key> KeyFromBase64(std::string_view text);

}  // namespace norvan::wg::crypto
