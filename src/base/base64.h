// Standard Base64 (RFC 4648, with padding) and lower-case hexadecimal, as keys, tokens and
// configuration texts carry them. Decoding follows Go's StdEncoding: padding is required,
// line ends are skipped, any other byte outside the alphabet is an error naming its offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvan {

std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Error text: "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);

}  // namespace norvan
