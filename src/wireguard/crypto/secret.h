// Fixed-size byte values for key material: SecretBytes wipes itself when dropped or
// overwritten and compares in constant time; Key is a public 32-byte value (public keys,
// hashes) that needs neither. SecretString holds texts with key material in them (the
// configuration text that carries the private key) and wipes every buffer it lets go of.
//
// Threads: plain values; no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include <openssl/crypto.h>

namespace norvan::wg::crypto {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const uint8_t, N> from) { std::memcpy(bytes_.data(), from.data(), N); }
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  void Wipe() { OPENSSL_cleanse(bytes_.data(), N); }
  bool IsZero() const {
    static constexpr std::array<uint8_t, N> kZero{};
    return CRYPTO_memcmp(bytes_.data(), kZero.data(), N) == 0;
  }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<uint8_t, N> bytes_;
};

using Secret32 = SecretBytes<kKeySize>;

// An allocator that wipes memory before giving it back, so that a growing or dying string
// leaves no copy of its contents on the heap.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// A text with secrets in it. Its heap buffers are wiped by the allocator; the destructor
// also wipes the inline buffer that short texts live in.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

 public:
  using Base::Base;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  ~SecretString() { OPENSSL_cleanse(data(), capacity()); }
};

// Overwrites a buffer that held secrets (handshake scratch space, decrypted cookies).
inline void Wipe(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Constant-time equality of two byte strings of the same length.
inline bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norvan::wg::crypto
