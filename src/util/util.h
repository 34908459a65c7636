// Small stateless helpers shared by the daemon's subsystems: log level names, a free local
// UDP port, WireGuard key text conversion and the destination port of a raw IP packet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logger/logger.h"

namespace norvan::util {

// DEBUG, WARN, ERROR, FATAL in any case; everything else (INFO, WARNING, "") is INFO.
logger::LogLevel ParseLogLevel(std::string_view name);

// A port in [min, max) that a UDP socket on 127.0.0.1 could bind just now, tried in random
// order; max itself is never returned. The port is not reserved. Errors:
// "invalid port range: min=%d, max=%d", "insufficient port range to find consecutive ports:
// min=%d, max=%d", "no available consecutive UDP ports found in range %d-%d".
Result<uint16_t> FindAvailableUDPPort(uint16_t min, uint16_t max);

// The Base64 key as lower-case hexadecimal (what the engine's configuration text wants).
// Text that is not valid Base64 is fatal: "Error decoding base64: %v" and exit status 1.
std::string FixKey(std::string_view key);
// The same conversion for keys that arrive from outside (a peer's key from the server):
// invalid Base64 is an error ("illegal base64 data at input byte N"), not the end of the
// process.
Result<std::string> KeyToHex(std::string_view key);

struct DestPort {
  uint16_t port = 0;
  bool found = false;
};
// The destination port of the transport header behind an IPv4 or IPv6 header (without
// looking at the protocol or following extension headers); lengths are checked first, and
// an IPv4 header length below 20 bytes finds nothing.
DestPort GetDestPort(std::span<const uint8_t> packet);

}  // namespace norvan::util
