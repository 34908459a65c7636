// The cookie mechanism that protects handshakes under load. Every handshake message carries
// mac1 (keyed by the receiver's public key: proves the sender knows it) and mac2 (keyed by a
// cookie the receiver handed out for the sender's address: proves the address is real).
//
// CookieChecker is the receiving side (one per device, keyed by our public key); it
// checks both MACs and answers with an encrypted cookie reply. CookieGenerator is the sending
// side (one per peer, keyed by the peer's public key): it adds the MACs and keeps the last
// cookie the peer gave us.
//
// Threads: CookieChecker locks itself (keys change from the configuration thread while the
// handshake thread checks). CookieGenerator is used under its peer's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.h"
#include "wireguard/crypto/secret.h"
#include "wireguard/noise/constants.h"

namespace norvan::wg::noise {

using crypto::Key;
using crypto::Secret32;

// Where the MACs of a handshake message start: mac1 at size-32, mac2 at size-16.
inline std::size_t Mac1Offset(std::size_t size) { return size - 32; }
inline std::size_t Mac2Offset(std::size_t size) { return size - 16; }

class CookieChecker {
 public:
  void Init(const Key& localPublic);
  // Without a key every check fails.
  void Clear();
  // False before Init or when the MAC does not match. msg is a whole handshake message.
  bool CheckMac1(std::span<const uint8_t> msg) const;
  // mac2 against the cookie we would give `source` (an endpoint's address bytes).
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, MonoTime now);
  // A cookie reply to `msg` (whose sender index it names) for `source`.
  bool CreateReply(std::span<const uint8_t> msg, uint32_t receiverIndex, std::span<const uint8_t> source,
                   MonoTime now, std::span<uint8_t, kCookieReplySize> out);

 private:
  void cookieForLocked(std::span<const uint8_t> source, MonoTime now, uint8_t out[16]);

  mutable std::mutex mu_;
  bool ready_ = false;
  Key mac1Key_{};
  Secret32 cookieKey_;
  Secret32 secret_;
  std::optional<MonoTime> secretSet_;
};

class CookieGenerator {
 public:
  void Init(const Key& remotePublic);
  // Adds mac1 and, while a cookie younger than kCookieRefreshTime is held, mac2.
  void AddMacs(std::span<uint8_t> msg, MonoTime now);
  // Takes the cookie from a reply to the last message we sent; false when it does not
  // decrypt against that message's mac1.
  bool ConsumeReply(std::span<const uint8_t> msg, MonoTime now);

 private:
  Key mac1Key_{};
  Secret32 cookieKey_;
  crypto::SecretBytes<16> cookie_;
  std::optional<MonoTime> cookieSet_;
  uint8_t lastMac1_[16] = {};
  bool hasLastMac1_ = false;
};

}  // namespace norvan::wg::noise
