// One HTTP/1.1 request to the daemon's local API over a LocalStream: the request written with
// "Connection: close", the whole reply read and parsed by one deadline. Replies are bounded
// (headers and body), so a daemon that sends without end, stalls or cuts the reply off gives
// an error instead of holding memory or the caller.
//
// Threads: a pure function of its arguments; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace norvan::desktop {

inline constexpr std::size_t kMaxReplyHeaderBytes = 64 * 1024;
// The largest reply body taken from the daemon: its log export of 1000 entries and its
// diagnostics fit many times over.
inline constexpr std::size_t kMaxReplyBodyBytes = 32 * 1024 * 1024;

struct LocalReply {
  int status = 0;
  std::string body;
};

// The request text: method, target, Host localhost, Content-Type application/json, the body's
// length and "Connection: close".
std::string FormatLocalRequest(std::string_view method, std::string_view target,
                               const std::optional<std::string>& body);

// Parses a complete reply (as read up to the end of the stream). Errors name what is wrong
// ("malformed HTTP reply: ...", "HTTP reply larger than ... bytes", "unexpected EOF").
Result<LocalReply> ParseLocalReply(std::string_view raw);

// Dials `path`, sends the request and reads the reply, all before `deadline`.
Result<LocalReply> LocalExchange(const std::string& path, std::string_view method, std::string_view target,
                                 const std::optional<std::string>& body, MonoTime deadline);

}  // namespace norvan::desktop
