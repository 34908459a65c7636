// A configuration file of any content: decoding either fails with a message or gives a
// record that encodes and decodes to the same file text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto c = norvan::daemon::DecodeConfig(text);
  if (!c) return 0;
  std::string encoded = norvan::daemon::EncodeConfig(*c);
  auto again = norvan::daemon::DecodeConfig(encoded);
  if (!again || norvan::daemon::EncodeConfig(*again) != encoded) __builtin_trap();
  return 0;
}
