// ChaCha20-Poly1305 (RFC 8439) through a reusable OpenSSL cipher context, the one-shot form
// the handshake uses, and XChaCha20-Poly1305 (libsodium) for cookie replies.
//
// An AeadContext is used by one thread at a time: creating an EVP context costs more than
// sealing a small packet, so transport keypairs keep a few contexts and hand them out (see
// noise/keypair.h). SetKey once, then Seal/Open any number of messages.
#pragma once

#include <cstdint>
#include <span>

#include "wireguard/crypto/crypto.h"
#include "wireguard/crypto/secret.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace norvan::wg::crypto {

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kXNonceSize = 24;

class AeadContext {
 public:
  AeadContext();
  ~AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  void SetKey(std::span<const uint8_t, kKeySize> key);
  // out receives in.size() + 16 bytes; out may equal in.data() (in place).
  bool Seal(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);
  // in holds ciphertext and tag; out receives in.size() - 16 bytes and may equal in.data().
  bool Open(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);
  // The same with a whole 12-byte nonce of the caller's (RFC 8439), for protocols other
  // than WireGuard's transport that draw random nonces.
  bool Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> in, std::span<const uint8_t> ad,
            uint8_t* out);
  bool Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> in, std::span<const uint8_t> ad,
            uint8_t* out);

 private:
  bool init(const uint8_t* nonce, int encrypt);
  EVP_CIPHER_CTX* ctx_;
  bool keyed_ = false;
};

// One-shot ChaCha20-Poly1305 with the protocol's nonce (32 zero bits, 64-bit little-endian
// counter).
bool Seal(std::span<const uint8_t, kKeySize> key, uint64_t counter, std::span<const uint8_t> in,
          std::span<const uint8_t> ad, uint8_t* out);
bool Open(std::span<const uint8_t, kKeySize> key, uint64_t counter, std::span<const uint8_t> in,
          std::span<const uint8_t> ad, uint8_t* out);

// One-shot ChaCha20-Poly1305 with a whole 12-byte nonce.
bool Seal(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kNonceSize> nonce,
          std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);
bool Open(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kNonceSize> nonce,
          std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);

// XChaCha20-Poly1305 (24-byte nonce).
bool XSeal(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);
bool XOpen(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);

}  // namespace norvan::wg::crypto
