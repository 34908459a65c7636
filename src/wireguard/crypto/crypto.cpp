/*
 * Implements the protocol's hashing, key derivation, X25519 and random numbers, plus the text
 * forms of keys. Hashes and MACs run on OpenSSL algorithm objects fetched once; curve operations
 * and randomness go through libsodium, which each of them first initialises through EnsureSodium.
 * Mac and Hmac differ only in the algorithm and parameters they hand to macOver, and Kdf is a
 * chain of Hmac calls. A library failure aborts the process, while bad key text or a refused key
 * exchange is reported to the caller.
 */
#include "wireguard/crypto/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "base/base64.h"

namespace norvan::wg::crypto {
namespace {

// Algorithm objects fetched once: implicit fetching by name on every call costs more than
// the hashing of a handshake field.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);

  Algorithms() {
    if (blake2s == nullptr || blake2sMac == nullptr || hmac == nullptr) {
      std::fprintf(stderr, "wireguard: OpenSSL lacks BLAKE2s, BLAKE2SMAC or HMAC\n");
      std::abort();
    }
  }
};

// Built on first use under the language's thread-safe static initialisation; the objects are never
// freed and are only read afterwards.
const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// Ends the process, so callers need no cleanup or error return after it.
[[noreturn]] void cryptoFailure(const char* what) {
  std::fprintf(stderr, "wireguard: %s failed\n", what);
  std::abort();
}

// Feeds the parts in order as one message, so {"ab", "c"} and {"a", "bc"} give the same result:
// callers needing boundaries must encode them.
void macOver(EVP_MAC* mac, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             uint8_t* out, std::size_t outLen) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) cryptoFailure("EVP_MAC_init");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) cryptoFailure("EVP_MAC_update");
  }
  std::size_t written = 0;
  // The length check catches an algorithm whose output size doesn't match the caller's buffer.
  if (EVP_MAC_final(ctx, out, &written, outLen) != 1 || written != outLen) cryptoFailure("EVP_MAC_final");
  EVP_MAC_CTX_free(ctx);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so decodeHex can tell a bad character from the digit 0.
  return -1;
}

// Needs exactly 64 digits. On a bad digit the earlier bytes of out are already written, so callers
// drop the key on false.
bool decodeHex(std::string_view hex, uint8_t* out) {
  if (hex.size() != 2 * kKeySize) return false;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "a3" gives 10 << 4 | 3 = 163.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

void Hash(std::initializer_list<Bytes> parts, uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) != 1) cryptoFailure("EVP_DigestInit");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) cryptoFailure("EVP_DigestUpdate");
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32) cryptoFailure("EVP_DigestFinal");
  EVP_MD_CTX_free(ctx);
}

Key Hash(std::initializer_list<Bytes> parts) {
  Key k;
  Hash(parts, k.data());
  return k;
}

void Mac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[16]) {
  // BLAKE2s mixes the digest length into its initial state, so this isn't the first half of a
  // 32-byte MAC. The parameter holds a pointer to size, which must therefore outlive macOver.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  macOver(algorithms().blake2sMac, params, key, parts, out, 16);
}

void Hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[32]) {
  // A writable array because the OpenSSL constructor takes a char*; the length 0 below makes it
  // measure the string.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  macOver(algorithms().hmac, params, key, parts, out, 32);
}

// Each output is keyed by prk and hashes the previous output plus its index byte. Asking for two
// outputs costs three Hmac calls, for three outputs four.
void Kdf(Bytes key, Bytes input, Secret32* t1, Secret32* t2, Secret32* t3) {
  Secret32 prk;
  // key and input are read only here, before any output is written, so an output may share storage
  // with either.
  Hmac(key, {input}, prk.data());
  const uint8_t one = 1, two = 2, three = 3;
  Secret32 t;
  Hmac(prk.span(), {Bytes(&one, 1)}, t.data());
  if (t1) *t1 = t;
  // Outputs must be given from the front: a null t2 ends the chain even if t3 is set.
  if (t2 == nullptr) return;
  Secret32 u;
  Hmac(prk.span(), {t.span(), Bytes(&two, 1)}, u.data());
  *t2 = u;
  if (t3 == nullptr) return;
  Hmac(prk.span(), {u.span(), Bytes(&three, 1)}, t3->data());
}

Secret32 GeneratePrivateKey() {
  Secret32 k;
  RandomBytes(k.span());
  // Clears the low three bits, making the scalar a multiple of 8 (0xFF becomes 0xF8).
  k.data()[0] &= 248;
  // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
  k.data()[31] = static_cast<uint8_t>((k.data()[31] & 127) | 64);
  return k;
}

void EnsureSodium() {
  // sodium_init returns 1 when the library was already initialised, which is also success; only -1
  // is failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) cryptoFailure("libsodium initialisation");
}

// X25519 through libsodium: OpenSSL would build a key object for each operand (deriving
// the private key's public half once more), which doubled the cost of a handshake.
Key PublicKey(const Secret32& privateKey) {
  EnsureSodium();
  Key pub{};
  if (crypto_scalarmult_base(pub.data(), privateKey.data()) != 0) cryptoFailure("X25519 public key");
  return pub;
}

// The result must be checked: on false, out holds no usable secret.
bool SharedSecret(const Secret32& privateKey, const Key& publicKey, Secret32* out) {
  EnsureSodium();
  // libsodium refuses an all-zero result (a low-order point) itself; the check below keeps
  // that promise explicit.
  if (crypto_scalarmult(out->data(), privateKey.data(), publicKey.data()) != 0) {
    out->Wipe();
    return false;
  }
  return !out->IsZero();
}

// libsodium reads the system's generator directly (getrandom, RtlGenRandom), without the
// provider lookup and DRBG locks of OpenSSL's RAND_bytes that the daemon's timer thread
// showed in its profile while initiating handshakes.
void RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomUint32() {
  uint32_t v;
  // Filled as raw bytes; byte order doesn't matter for a random value.
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint64_t RandomUint64() {
  uint64_t v;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

std::string KeyToHex(std::span<const uint8_t, kKeySize> key) { return HexEncode(key); }

std::optional<Key> KeyFromHex(std::string_view hex) {
  Key k;
  if (!decodeHex(hex, k.data())) return std::nullopt;
  return k;
}

// Decodes straight into the Secret32, with no intermediate Key holding a copy.
std::optional<Secret32> SecretFromHex(std::string_view hex) {
  Secret32 k;
  if (!decodeHex(hex, k.data())) return std::nullopt;
  return k;
}

std::string KeyToBase64(std::span<const uint8_t, kKeySize> key) { return Base64Encode(key); }

std::optional<Key> KeyFromBase64(std::string_view text) {
  auto bytes = Base64Decode(text);
  // Valid Base64 of another length is refused too, which also keeps the copy below within bounds.
  if (!bytes || bytes->size() != kKeySize) return std::nullopt;
  Key k;
  std::memcpy(k.data(), bytes->data(), kKeySize);
  return k;
}

}  // namespace norvan::wg::crypto
