// The desktop's link to the daemon: HTTP requests with JSON bodies to its local control API,
// over whichever of the candidate endpoints answers, remembering the one that did.
//
// A request goes first through the active endpoint; when that cannot be reached (dial,
// transfer or reply fails) every other candidate is tried in order, and the first that answers
// 2xx becomes active. A non-2xx reply through the active endpoint is final: the daemon is
// there and said no.
//
// Threads: any number at once (status poll, page calls, tray actions). The active endpoint is
// the only shared state, under a mutex that is never held during a request; each request opens
// its own connection.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "websocket/codec.h"

namespace norvan::desktop {

using Json = websocket::Json;

inline constexpr Duration kDefaultRequestTimeout = std::chrono::seconds(3);
// The text users see when no candidate answers at all.
inline constexpr std::string_view kErrDaemonUnreachable = "无法连接到安全网络守护进程";

// The endpoints the daemon may listen on, in the order they are tried: its default socket
// "norvan", then "norvan-client" (platform paths). SOCKET_PATH, the daemon's own setting for
// its endpoint, replaces both when it is set, so a desktop started next to a daemon with a
// moved socket finds it.
std::vector<std::string> DefaultDaemonEndpoints();

class DaemonLink {
 public:
  // `candidates` must not be empty; the first is the initial active endpoint.
  explicit DaemonLink(std::vector<std::string> candidates);

  // Sends `method` `path` with `body` encoded as JSON (none when absent) and returns the raw
  // reply body of a 2xx reply. A time-out of zero or less means kDefaultRequestTimeout.
  // Errors: "daemon request failed with status %d: %s" (status, body), or
  // kErrDaemonUnreachable when no endpoint could be reached.
  Result<std::string> Request(std::string_view method, std::string_view path, const std::optional<Json>& body,
                              Duration timeout = Duration::zero());

  // GET /status decoded as a JSON object.
  Result<Json> GetStatusWithTimeout(Duration timeout);

  std::string ActiveSocketPath() const;
  const std::vector<std::string>& Candidates() const { return candidates_; }

 private:
  const std::vector<std::string> candidates_;
  mutable std::mutex mu_;
  std::string active_;  // guarded by mu_
};

}  // namespace norvan::desktop
