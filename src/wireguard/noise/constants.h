// The protocol's constants: message sizes and layouts, and the timing and counter limits
// that the timers and sessions obey.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/clock.h"

namespace norvan::wg::noise {

using namespace std::chrono_literals;

enum MessageType : uint32_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + 16;  // header and tag
inline constexpr std::size_t kTransportOverhead = kTransportHeaderSize + 16;
// Transport payloads are padded to a multiple of this (never beyond the MTU).
inline constexpr std::size_t kPaddingMultiple = 16;
inline constexpr std::size_t kMaxMessageSize = 65535;

// Field offsets.
namespace initiation {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookiereply {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr std::size_t kReceiver = 4, kCounter = 8, kData = 16;
}

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieRefreshTime = 120s;
inline constexpr Duration kHandshakeInitiationRate = 50ms;
inline constexpr Duration kRekeyTimeoutJitterMax = 334ms;
inline constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32; }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The type of a datagram: its first four bytes, little-endian, so that reserved bytes that
// are not zero make an unknown type. 0 for datagrams shorter than that.
inline uint32_t MessageTypeOf(std::span<const uint8_t> msg) { return msg.size() < 4 ? 0 : LoadLE32(msg.data()); }

// Bytes of zero padding that bring a payload of `size` to a multiple of 16 without passing
// the MTU (whole MTUs count as already padded).
inline std::size_t PaddingFor(std::size_t size, std::size_t mtu) {
  std::size_t last = size;
  if (mtu == 0) return ((last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1)) - last;
  if (last > mtu) last %= mtu;
  std::size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (padded > mtu) padded = mtu;
  return padded - last;
}

}  // namespace norvan::wg::noise
