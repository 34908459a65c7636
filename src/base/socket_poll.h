// Waiting on many sockets at once (poll, WSAPoll), for callers that keep one socket per
// peer, such as a health check of every DNS server a host lists.
#pragma once

#include <span>
#include <vector>

#include "base/socket.h"

namespace norvan {

// Waits up to `timeoutMs` for any of `sockets` to become readable or report an error; sets
// ready[i] for each one that did. Returns how many did, 0 on time-out, -1 on error.
int PollReadableAny(std::span<const NativeSocket> sockets, std::vector<bool>& ready, int timeoutMs);

}  // namespace norvan
