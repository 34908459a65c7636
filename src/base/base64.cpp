/*
 * Turns bytes into padded Base64 or hexadecimal text, and Base64 text back into bytes. Encoder and
 * decoder share one alphabet, from which the reverse table is computed at compile time, so the two
 * cannot drift apart. Decoding gathers four sextets at a time and stops at the first fault,
 * reporting its byte offset.
 */
#include "base/base64.h"

#include <array>

namespace norvan {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1. That includes '=' and line ends, so the decoder must
// deal with those before it looks a character up.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

std::unexpected<Error> illegalAt(std::size_t offset) {
  return Failf("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One or two bytes are left, and the missing low bits count as zero. The single byte 0x4D gives
  // sextets 19 and 16, hence "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  auto skipLineEnds = [&] {
    while (si < text.size() && (text[si] == '\r' || text[si] == '\n')) ++si;
  };
  while (true) {
    uint32_t acc = 0;
    int j = 0;  // sextets of this quantum
    bool padded = false;
    std::size_t quantumStart = si;
    while (j < 4) {
      skipLineEnds();
      if (si == text.size()) {
        if (j == 0) return out;
        // Text that ends inside a quantum is reported at the quantum's start: "TWFuTQ" fails at
        // byte 4, not 6.
        return illegalAt(quantumStart);
      }
      char c = text[si++];
      if (c == '=') {
        // Padding completes a quantum of two ("==") or three ("=") sextets.
        if (j < 2) return illegalAt(si - 1);
        if (j == 2) {
          skipLineEnds();
          if (si == text.size()) return illegalAt(text.size());
          if (text[si] != '=') return illegalAt(si - 1);
          ++si;
        }
        padded = true;
        break;
      }
      int8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v < 0) return illegalAt(si - 1);
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++j;
    }
    if (!padded) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      continue;
    }
    // Two sextets hold 12 bits, of which the top 8 are the byte; three hold 18, of which the top
    // 16 are used. The spare low bits are dropped without a check, so "TR==" decodes like "TQ==".
    if (j == 2) {
      out.push_back(static_cast<uint8_t>(acc >> 4));
    } else {
      out.push_back(static_cast<uint8_t>(acc >> 10));
      out.push_back(static_cast<uint8_t>(acc >> 2));
    }
    // Nothing but line ends may follow the padding.
    skipLineEnds();
    if (si < text.size()) return illegalAt(si);
    return out;
  }
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

}  // namespace norvan
