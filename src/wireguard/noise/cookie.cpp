/*
 * Computes and checks the two 16-byte MACs that end a handshake message, and seals and opens the
 * cookie that keys the second one. Checker and generator derive the same two keys from one public
 * key, so what one side writes the other can verify. The checker stores no cookie per source: it
 * recomputes each from a random secret and the source bytes. On the generator, AddMacs has to run
 * before ConsumeReply, because a reply opens only against the mac1 that AddMacs saved.
 */
#include "wireguard/noise/cookie.h"

#include <cstring>

#include "wireguard/crypto/aead.h"
#include "wireguard/crypto/crypto.h"

namespace norvan::wg::noise {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The differing labels give two unrelated keys from one public key, so the MAC key reveals nothing
// about the cookie key.
void deriveKeys(const Key& publicKey, Key* mac1Key, Secret32* cookieKey) {
  crypto::Hash({crypto::AsBytes(kLabelMac1), publicKey}, mac1Key->data());
  crypto::Hash({crypto::AsBytes(kLabelCookie), publicKey}, cookieKey->data());
}

// Guards the offset arithmetic as well: Mac1Offset subtracts 32 from an unsigned size, which would
// wrap on shorter input. A size of 148 puts the MACs at 116 and 132, a size of 92 at 60 and 76.
bool validHandshakeSize(std::size_t n) { return n == kInitiationSize || n == kResponseSize; }

}  // namespace

void CookieChecker::Init(const Key& localPublic) {
  std::lock_guard lock(mu_);
  deriveKeys(localPublic, &mac1Key_, &cookieKey_);
  // Forgetting the secret's age makes CheckMac2 refuse cookies given out under the previous key
  // until a new reply draws a fresh secret.
  secretSet_.reset();
  ready_ = true;
}

void CookieChecker::Clear() {
  std::lock_guard lock(mu_);
  ready_ = false;
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  if (!validHandshakeSize(msg.size())) return false;
  uint8_t mac[16];
  {
    std::lock_guard lock(mu_);
    if (!ready_) return false;
    crypto::Mac(mac1Key_, {msg.first(Mac1Offset(msg.size()))}, mac);
  }
  return crypto::ConstantTimeEqual(std::span<const uint8_t>(mac, 16), msg.subspan(Mac1Offset(msg.size()), 16));
}

void CookieChecker::cookieForLocked(std::span<const uint8_t> source, MonoTime now, uint8_t out[16]) {
  // Only creating a reply renews the secret. At exactly 120 s it already counts as expired, the
  // same boundary CheckMac2 uses.
  if (!secretSet_ || now - *secretSet_ >= kCookieRefreshTime) {
    crypto::RandomBytes(secret_.span());
    secretSet_ = now;
  }
  crypto::Mac(secret_.span(), {source}, out);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, MonoTime now) {
  if (!validHandshakeSize(msg.size())) return false;
  crypto::SecretBytes<16> cookie;
  uint8_t mac[16];
  {
    std::lock_guard lock(mu_);
    // A cookie is only valid while its secret lives; a stale secret means the sender's
    // cookie is stale too.
    if (!ready_ || !secretSet_ || now - *secretSet_ >= kCookieRefreshTime) return false;
    crypto::Mac(secret_.span(), {source}, cookie.data());
  }
  crypto::Mac(cookie.span(), {msg.first(Mac2Offset(msg.size()))}, mac);
  return crypto::ConstantTimeEqual(std::span<const uint8_t>(mac, 16), msg.subspan(Mac2Offset(msg.size()), 16));
}

bool CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiverIndex,
                                std::span<const uint8_t> source, MonoTime now,
                                std::span<uint8_t, kCookieReplySize> out) {
  if (!validHandshakeSize(msg.size())) return false;
  crypto::SecretBytes<16> cookie;
  Secret32 key;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return false;
    cookieForLocked(source, now, cookie.data());
    // Copied so that the sealing below runs without the lock.
    key = cookieKey_;
  }
  std::memset(out.data(), 0, out.size());
  StoreLE32(out.data(), kMessageCookieReply);
  StoreLE32(out.data() + cookiereply::kReceiver, receiverIndex);
  auto nonce = out.subspan<cookiereply::kNonce, crypto::kXNonceSize>();
  crypto::RandomBytes(nonce);
  // The message's mac1 goes in as associated data, tying the reply to that one message. The
  // 16-byte cookie and its 16-byte tag fill bytes 32 to 63.
  return crypto::XSeal(key.span(), nonce, cookie.span(), msg.subspan(Mac1Offset(msg.size()), 16),
                       out.data() + cookiereply::kCookie);
}

void CookieGenerator::Init(const Key& remotePublic) {
  deriveKeys(remotePublic, &mac1Key_, &cookieKey_);
  cookie_.Wipe();
  cookieSet_.reset();
  hasLastMac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, MonoTime now) {
  if (!validHandshakeSize(msg.size())) return;
  uint8_t* mac1 = msg.data() + Mac1Offset(msg.size());
  uint8_t* mac2 = msg.data() + Mac2Offset(msg.size());
  // mac1 has to be in place before mac2 is computed, since mac2 covers it. The rest of the message
  // must be final by now too.
  crypto::Mac(mac1Key_, {msg.first(Mac1Offset(msg.size()))}, mac1);
  std::memcpy(lastMac1_, mac1, 16);
  hasLastMac1_ = true;
  if (cookieSet_ && now - *cookieSet_ < kCookieRefreshTime) {
    crypto::Mac(cookie_.span(), {msg.first(Mac2Offset(msg.size()))}, mac2);
  } else {
    std::memset(mac2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> msg, MonoTime now) {
  if (msg.size() != kCookieReplySize || MessageTypeOf(msg) != kMessageCookieReply || !hasLastMac1_) return false;
  auto nonce = msg.subspan<cookiereply::kNonce, crypto::kXNonceSize>();
  crypto::SecretBytes<16> cookie;
  // Opens into a local, so a forged or mismatched reply leaves the cookie already held untouched.
  if (!crypto::XOpen(cookieKey_.span(), nonce, msg.subspan(cookiereply::kCookie, 32),
                     std::span<const uint8_t>(lastMac1_, 16), cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookieSet_ = now;
  return true;
}

}  // namespace norvan::wg::noise
