// The token exchange: the client's identifier and secret (and the user's token, if any)
// are posted to the control server, which answers with a session token for the WebSocket
// and the exit nodes for hole punching.
//
// Threads: blocking; call from the channel's connect task. Cancelling `cancel` aborts a
// request in flight.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "websocket/messages.h"

namespace norvan::websocket {

struct TokenRequest {
  std::string baseURL;  // the endpoint as configured
  std::string clientID;
  std::string secret;
  std::string userToken;
  ContextPtr cancel;  // optional
  // Our own limit on the whole exchange; the server gets no say in how long we wait.
  Duration timeout = std::chrono::seconds(60);
};

struct TokenResult {
  std::string token;
  std::vector<ExitNode> exitNodes;
};

// The answer's size is capped: anything larger is no token response.
inline constexpr std::size_t kMaxTokenResponseBytes = 4u << 20;

// Errors: "failed to parse base URL: ...", "failed to request new token: ...", "failed to
// decode token response: ...", "received empty token from server", "failed to get token:
// <server message>", "failed to get token with status code: 500, body: ..."; 401 and 403
// give an AuthError.
Result<TokenResult> getToken(const TokenRequest& request);

}  // namespace norvan::websocket
