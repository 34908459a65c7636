// The magic test packets that check a direct UDP path from the WireGuard port: a 23-byte
// request ("DUZAZE_RUVU_ZID" + 8-byte nonce) answered with a 23-byte response
// ("REDAVE_DAVU_ZAZ" + the same nonce). The shared bind answers and demultiplexes them; the
// middle device keeps any that leak into the tunnel from crossing it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace norvan::bind {

inline constexpr std::string_view kMagicRequestText = "DUZAZE_RUVU_ZID";
inline constexpr std::string_view kMagicResponseText = "REDAVE_DAVU_ZAZ";
inline constexpr std::size_t kMagicTextSize = 15;
inline constexpr std::size_t kMagicNonceSize = 8;
inline constexpr std::size_t kMagicPacketSize = kMagicTextSize + kMagicNonceSize;

using MagicNonce = std::array<uint8_t, kMagicNonceSize>;

enum class MagicKind { None, Request, Response };

// What a UDP payload is: a payload of at least 23 bytes that starts with one of the two
// texts counts as that packet; anything shorter is ordinary traffic.
inline MagicKind ClassifyMagic(std::span<const uint8_t> payload) {
  if (payload.size() < kMagicPacketSize) return MagicKind::None;
  if (std::memcmp(payload.data(), kMagicRequestText.data(), kMagicTextSize) == 0) return MagicKind::Request;
  if (std::memcmp(payload.data(), kMagicResponseText.data(), kMagicTextSize) == 0) return MagicKind::Response;
  return MagicKind::None;
}

// The nonce of a packet that ClassifyMagic recognised.
inline MagicNonce MagicNonceOf(std::span<const uint8_t> payload) {
  MagicNonce n;
  std::memcpy(n.data(), payload.data() + kMagicTextSize, kMagicNonceSize);
  return n;
}

// A whole request or response packet with the given nonce.
inline std::array<uint8_t, kMagicPacketSize> BuildMagicPacket(MagicKind kind, const MagicNonce& nonce) {
  std::array<uint8_t, kMagicPacketSize> out{};
  std::string_view text = kind == MagicKind::Request ? kMagicRequestText : kMagicResponseText;
  std::memcpy(out.data(), text.data(), kMagicTextSize);
  std::memcpy(out.data() + kMagicTextSize, nonce.data(), kMagicNonceSize);
  return out;
}

}  // namespace norvan::bind
