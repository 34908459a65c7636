// From a received WebSocket data frame to an envelope: binary frames carry a gzip-compressed
// envelope, text frames the envelope itself. This is the whole parsing path for what the
// control server sends, kept free of I/O so that tests and the fuzzer drive it directly.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "websocket/messages.h"

namespace norvan::websocket {

// The largest message the channel accepts, both as received and after decompression.
// Larger ones are read to their end, dropped and logged; the connection stays up.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;

// Decompresses a whole gzip stream (members may be concatenated). Errors carry the stage:
// "failed to create gzip reader: gzip: invalid header" for a bad first header, otherwise
// "failed to decompress message: ...", including output beyond `limit` bytes.
Result<std::string> GunzipMessage(std::string_view compressed, std::size_t limit = kMaxMessageBytes);

// gzip-compresses `plain` (one member); for the senders of compressed frames.
std::string GzipCompress(std::string_view plain);

// Decodes one data frame into an envelope; errors read "failed to create gzip reader: ...",
// "failed to decompress message: ..." or "failed to parse message: ...".
Result<WSMessage> DecodeFrame(bool binary, std::string_view payload);

}  // namespace norvan::websocket
