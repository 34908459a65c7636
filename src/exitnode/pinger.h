// Measuring the exit node candidates the server offers before it picks one: three HTTP GETs
// to each candidate's "/ping" URL, one after the other, and the mean time until the response
// arrived. The client does not rank the candidates; it reports latency and weight with its
// registration and the server chooses.
//
// Threads: blocking calls on the caller's thread (the control channel's handler task); up
// to attempts x timeout per candidate.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "websocket/messages.h"

namespace norvan::exitnode {

using ExitNode = websocket::ExitNodePingCandidate;
using ExitNodePingResult = websocket::ExitNodePingResult;

// One GET of `url`: the time from sending until the response (any status) arrived; its body
// is not read. Errors read like `Get "http://host/ping": <reason>`.
using HttpProbe = std::function<Result<Duration>(const std::string& url, Duration timeout)>;

struct PingOptions {
  int attempts = 3;
  Duration timeout = std::chrono::seconds(5);
  HttpProbe probe;  // HttpGetLatency when empty
};

// "host:8080" -> "http://host:8080/ping"; "https://h/x/" -> "https://h/x/ping"; a URL that
// ends in "/ping" stays as it is.
std::string PingURL(std::string_view endpoint);

// The candidates' latencies in their order. With one candidate, or a preferred endpoint,
// only that candidate (or the first) is reported, with latency 0 and without traffic. With
// `excludePreviouslyConnected`, the last previously connected candidate is left out when
// another one answered.
std::vector<ExitNodePingResult> PingExitNodes(const std::vector<ExitNode>& candidates,
                                              std::string_view preferredEndpoint, bool excludePreviouslyConnected,
                                              const PingOptions& options = {});

// The real probe: libcurl, http and https only, the environment's proxy rules of the control
// channel, the system's trust store, redirects followed.
Result<Duration> HttpGetLatency(const std::string& url, Duration timeout);

}  // namespace norvan::exitnode
