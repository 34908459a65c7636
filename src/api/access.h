// Who may call what on the local API, decided before a request reaches its route.
//
// - Local socket (Linux): the caller's credentials come from the socket itself (SO_PEERCRED
//   and the peer's supplementary groups, as they were when it connected). GET /health and
//   GET /status are open to every local user; every other route and method needs root, the
//   daemon's own user or a member of the operators' group ("norvan", which install
//   creates). Anyone else gets 403 with a JSON error. One socket, mode 0666, with the check
//   per request: a status reader needs no second path, and a refused caller learns why.
// - Named pipe (Windows): the pipe's security descriptor (generic all to Everyone and to
//   Owner Rights) decides who connects, and every connected client may call every route:
//   the desktop application runs as the signed-in user and must drive the daemon.
// - TCP (--http-addr): no credentials reach the server, so what a browser could send is
//   refused: a request carrying an Origin header, or whose Host is not a loopback name or
//   address with the listener's port (a DNS rebinding attack names its own host), gets 403;
//   POST and PUT need Content-Type application/json (415 otherwise), which a page cannot send
//   to another origin without a preflight that this server never answers. With
//   --http-allow-remote an IP address of the machine is accepted as Host as well.
// - In-process callers (tests, the fuzzer) are trusted.
//
// Connections: at most ServerLimits::maxConnectionsPerCaller at once per Caller::identity.
//
// Threads: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "api/api.h"
#include "api/router.h"

namespace norvan::api {

// The reply that refuses `req` (whose decoded path is `path`), or nullopt when its caller
// may go on to the route.
std::optional<Response> CheckAccess(const Request& req, std::string_view path, const AccessPolicy& policy);

// The reply to a connection beyond its caller's share.
Response TooManyConnections();

}  // namespace norvan::api
