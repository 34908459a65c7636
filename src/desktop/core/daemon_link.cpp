/*
 * Sends a request to the daemon over a local socket and returns the body of a 2xx reply. Request
 * copies the active endpoint under the lock, tries it, then walks the other candidates and stores
 * the one that succeeds. GetStatusWithTimeout builds on Request and accepts only a JSON object.
 */
#include "desktop/core/daemon_link.h"

#include <cstdlib>

#include "desktop/core/local_http.h"
#include "gojson/go_json.h"
#include "platform/local_socket.h"

namespace norvan::desktop {

std::vector<std::string> DefaultDaemonEndpoints() {
  if (const char* moved = std::getenv("SOCKET_PATH"); moved != nullptr && *moved != '\0') {
    return {platform::LocalSocketPath(moved)};
  }
  return {platform::LocalSocketPath("norvan"), platform::LocalSocketPath("norvan-client")};
}

// candidates_ is declared before active_, so it already holds the moved list when active_ copies
// its first entry.
DaemonLink::DaemonLink(std::vector<std::string> candidates)
    : candidates_(std::move(candidates)), active_(candidates_.empty() ? std::string() : candidates_.front()) {}

std::string DaemonLink::ActiveSocketPath() const {
  std::lock_guard lock(mu_);
  return active_;
}

namespace {

Error statusError(const LocalReply& r) {
  return Error(fmt::format("daemon request failed with status {}: {}", r.status, r.body));
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<std::string> DaemonLink::Request(std::string_view method, std::string_view path,
                                        const std::optional<Json>& body, Duration timeout) {
  std::optional<std::string> encoded;
  if (body) encoded = websocket::DumpJson(*body);
  if (timeout <= Duration::zero()) timeout = kDefaultRequestTimeout;
  std::string active = ActiveSocketPath();

  // Each attempt gets the whole time-out, as a fresh client per endpoint would.
  auto attempt = [&](const std::string& endpoint) {
    // The deadline is computed anew per attempt, so with two candidates that both hang, a 3 s
    // time-out can take about 6 s in all.
    return LocalExchange(endpoint, method, path, encoded, MonoClock::now() + timeout);
  };

  if (auto r = attempt(active)) {
    if (isSuccess(r->status)) return std::move(r->body);
    return Fail(statusError(*r));
  }
  std::optional<Error> lastStatusError;
  for (const auto& candidate : candidates_) {
    // Compared with the copy taken above, not with active_, which another thread may have changed
    // meanwhile.
    if (candidate == active) continue;
    auto r = attempt(candidate);
    if (!r) continue;
    if (isSuccess(r->status)) {
      std::lock_guard lock(mu_);
      active_ = candidate;
      return std::move(r->body);
    }
    // During the fallback a non-2xx reply does not end the search; the last one is reported if no
    // later candidate succeeds.
    lastStatusError = statusError(*r);
  }
  if (lastStatusError) return Fail(*lastStatusError);
  return Fail(Error(std::string(kErrDaemonUnreachable)));
}

Result<Json> DaemonLink::GetStatusWithTimeout(Duration timeout) {
  auto body = Request("GET", "/status", std::nullopt, timeout);
  if (!body) return Fail(body.error());
  auto doc = websocket::ParseJson(*body);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return Fail("daemon sent no status document");
  if (!doc->is_object()) {
    return Fail(gojson::UnmarshalError(gojson::Kind(*doc), "map[string]interface {}"));
  }
  return std::move(*doc);
}

}  // namespace norvan::desktop
