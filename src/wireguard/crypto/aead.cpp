/*
 * Encrypts and authenticates messages with ChaCha20-Poly1305 on an OpenSSL cipher context, and
 * with XChaCha20-Poly1305 on libsodium. A context gets its cipher at construction, its key in
 * SetKey and a nonce at the start of each message; Seal and Open return false until a key is set.
 * The counter forms build a nonce and pass it on to the forms that take a whole one, and the
 * one-shot functions run the same path on a temporary context. Sealed output is the ciphertext
 * followed directly by the tag.
 */
#include "wireguard/crypto/aead.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <sodium.h>

namespace norvan::wg::crypto {
namespace {

// Fetched on first use and kept for the life of the process, so contexts share one cipher object;
// the static's initialisation is thread-safe.
const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) {
      std::fprintf(stderr, "wireguard: OpenSSL lacks ChaCha20-Poly1305\n");
      std::abort();
    }
    return c;
  }();
  return cipher;
}

// EVP takes int lengths, so a span passed here must not exceed INT_MAX bytes.
int len(std::size_t n) { return static_cast<int>(n); }

}  // namespace

AeadContext::AeadContext() : ctx_(EVP_CIPHER_CTX_new()) {
  // Binds only the cipher; later init calls pass a null cipher and keep this one.
  if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, chachaPoly(), nullptr, nullptr, nullptr, 1) != 1) {
    std::fprintf(stderr, "wireguard: cannot create a ChaCha20-Poly1305 context\n");
    std::abort();
  }
}

AeadContext::~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }  // the provider wipes its key state

void AeadContext::SetKey(std::span<const uint8_t, kKeySize> key) {
  // The -1 leaves the direction as it was, since init picks it per message. A failed call clears
  // keyed_, which makes later Seal and Open calls fail.
  keyed_ = EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, -1) == 1;
}

// Starts a message: the null key keeps the one from SetKey, while the nonce and direction are
// replaced.
bool AeadContext::init(const uint8_t* nonce, int encrypt) {
  return keyed_ && EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, encrypt) == 1;
}

namespace {

// WireGuard's transport nonce: 32 zero bits, then the counter in little-endian order.
std::array<uint8_t, kNonceSize> counterNonce(uint64_t counter) {
  std::array<uint8_t, kNonceSize> nonce{};
  // Bytes 0 to 3 stay zero; counter 0x0102 puts 0x02 in byte 4 and 0x01 in byte 5.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

bool AeadContext::Seal(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  return Seal(counterNonce(counter), in, ad, out);
}

bool AeadContext::Open(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  return Open(counterNonce(counter), in, ad, out);
}

bool AeadContext::Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> in,
                       std::span<const uint8_t> ad, uint8_t* out) {
  int outl = 0;
  if (!init(nonce.data(), 1)) return false;
  // A null output marks the input as associated data, which has to go in before any of the
  // message.
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), len(ad.size())) != 1) return false;
  if (!in.empty() && EVP_CipherUpdate(ctx_, out, &outl, in.data(), len(in.size())) != 1) return false;
  int fin = 0;
  // A stream cipher holds nothing back, so this adds no bytes and only completes the tag, which is
  // then written at out + in.size().
  if (EVP_CipherFinal_ex(ctx_, out + in.size(), &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
}

bool AeadContext::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> in,
                       std::span<const uint8_t> ad, uint8_t* out) {
  if (in.size() < kTagSize) return false;
  // For 48 bytes of input, n is 32: the ciphertext is bytes 0 to 31 and the tag bytes 32 to 47.
  const std::size_t n = in.size() - kTagSize;
  // The tag must be read before an in-place decryption could touch it.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + n, kTagSize);
  int outl = 0;
  if (!init(nonce.data(), 0)) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), len(ad.size())) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(ctx_, out, &outl, in.data(), len(n)) != 1) return false;
  int fin = 0;
  // The tag is compared only here, after out has been written, so the plaintext counts only when
  // this returns true.
  return EVP_CipherFinal_ex(ctx_, out + n, &fin) == 1;
}

bool Seal(std::span<const uint8_t, kKeySize> key, uint64_t counter, std::span<const uint8_t> in,
          std::span<const uint8_t> ad, uint8_t* out) {
  AeadContext ctx;
  ctx.SetKey(key);
  return ctx.Seal(counter, in, ad, out);
}

bool Open(std::span<const uint8_t, kKeySize> key, uint64_t counter, std::span<const uint8_t> in,
          std::span<const uint8_t> ad, uint8_t* out) {
  AeadContext ctx;
  ctx.SetKey(key);
  return ctx.Open(counter, in, ad, out);
}

bool Seal(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kNonceSize> nonce,
          std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  AeadContext ctx;
  ctx.SetKey(key);
  return ctx.Seal(nonce, in, ad, out);
}

bool Open(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kNonceSize> nonce,
          std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  AeadContext ctx;
  ctx.SetKey(key);
  return ctx.Open(nonce, in, ad, out);
}

bool XSeal(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  EnsureSodium();
  unsigned long long outLen = 0;
  // libsodium appends the tag to the ciphertext, so out needs in.size() + 16 bytes. The null
  // argument is a secret nonce this construction doesn't use.
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &outLen, in.data(), in.size(), ad.data(), ad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0;
}

bool XOpen(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  EnsureSodium();
  if (in.size() < kTagSize) return false;
  unsigned long long outLen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &outLen, nullptr, in.data(), in.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace norvan::wg::crypto
