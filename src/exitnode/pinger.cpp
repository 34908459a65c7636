/*
 * Times HTTP GETs to the candidates and turns each one's attempts into a single result, a mean
 * latency or an error. PingExitNodes first handles the cases that need no traffic; otherwise every
 * candidate goes in turn through measure, which calls the probe on the URL from PingURL, and
 * toResult puts the outcome next to the candidate's own fields. A previously connected candidate
 * can be dropped only after all have been measured, since that depends on how the others did.
 */
#include "exitnode/pinger.h"

#include <algorithm>

#include "base/gofmt.h"
#include "logger/logger.h"
#include "websocket/http_transfer.h"
#include "websocket/url.h"

namespace norvan::exitnode {

namespace {

constexpr std::string_view kPingPath = "/ping";

// The time since `start` in whole milliseconds, truncated.
int64_t wholeMilliseconds(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct nodeResult {
  ExitNode node;
  Duration latency{};
  std::string error;
};

// Averages over the answered attempts only, so a lost one does not count as time. With answers
// after 40 ms and 60 ms and one failure, total is 100 ms, answered is 2 and the latency 50 ms, and
// the failure's message is cleared. With no answer the latency stays 0 and the error is the last
// attempt's.
nodeResult measure(const ExitNode& node, const PingOptions& options, const HttpProbe& probe) {
  std::string url = PingURL(node.Endpoint);
  nodeResult result{node, {}, {}};
  Duration total{};
  int answered = 0;
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    auto latency = probe(url, options.timeout);
    if (!latency) {
      logger::Warn("Failed to ping exit node {} ({}) attempt {}: {}", node.ExitNodeID, url, attempt, latency.error());
      result.error = latency.error().message();
      continue;
    }
    total += *latency;
    ++answered;
  }
  if (answered > 0) {
    result.latency = total / answered;
    result.error.clear();
  }
  return result;
}

ExitNodePingResult toResult(const ExitNode& node, Duration latency, std::string error) {
  ExitNodePingResult r;
  r.ExitNodeID = node.ExitNodeID;
  r.LatencyMs = wholeMilliseconds(latency);
  r.Weight = node.Weight;
  r.Error = std::move(error);
  r.ExitNodeName = node.ExitNodeName;
  r.Endpoint = node.Endpoint;
  r.WasPreviouslyConnected = node.WasPreviouslyConnected;
  return r;
}

}  // namespace

std::string PingURL(std::string_view endpoint) {
  std::string url(endpoint);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  // Trailing slashes go before the path is added, so that "h/" does not become "h//ping".
  if (!url.ends_with(kPingPath)) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += kPingPath;
  }
  return url;
}

Result<Duration> HttpGetLatency(const std::string& url, Duration timeout) {
  auto fail = [&](std::string_view reason) { return Failf("Get {}: {}", gofmt::Quote(url), reason); };
  auto target = websocket::ParseURL(url);
  if (!target) return fail(target.error().message());
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", gofmt::Quote(target->scheme)));
  }
  if (target->host.empty()) return fail("no Host in request URL");

  // A time-out of zero would mean none to libcurl.
  websocket::HttpTransfer get{.url = url, .timeout = std::max<Duration>(timeout, std::chrono::milliseconds(1)),
                              .stopAtBody = true};
  // The parsed target served only to refuse bad URLs early; the transfer takes the text itself.
  // The time runs to the end of the headers, so the size of the body does not enter into it.
  auto response = websocket::PerformHttp(get);
  if (!response) return fail(response.error().message());
  if (!response->headersEndedAt) return fail("no response headers");
  return *response->headersEndedAt - response->startedAt;
}

std::vector<ExitNodePingResult> PingExitNodes(const std::vector<ExitNode>& candidates,
                                              std::string_view preferredEndpoint, bool excludePreviouslyConnected,
                                              const PingOptions& options) {
  std::vector<ExitNodePingResult> results;
  if (candidates.empty()) return results;

  if (candidates.size() == 1 || !preferredEndpoint.empty()) {
    const ExitNode* chosen = &candidates.front();
    for (const auto& c : candidates) {
      if (c.Endpoint == preferredEndpoint) {
        chosen = &c;
        break;
      }
    }
    logger::Debug("Only one exit node available, using it directly: {}", chosen->Endpoint);
    results.push_back(toResult(*chosen, {}, {}));
    return results;
  }

  const HttpProbe probe = options.probe ? options.probe : HttpProbe(HttpGetLatency);
  for (const auto& candidate : candidates) {
    nodeResult r = measure(candidate, options, probe);
    results.push_back(toResult(r.node, r.latency, std::move(r.error)));
  }

  if (excludePreviouslyConnected) {
    auto previous = std::find_if(results.rbegin(), results.rend(),
                                 [](const ExitNodePingResult& r) { return r.WasPreviouslyConnected; });
    if (previous != results.rend()) {
      const ExitNodePingResult* p = &*previous;
      bool otherAnswered = std::any_of(results.begin(), results.end(), [&](const ExitNodePingResult& r) {
        return &r != p && r.LatencyMs > 0 && r.Error.empty();
      });
      if (otherAnswered) {
        // A reverse iterator's base() lies one element further on, so the next one's base() is the
        // element itself: for index 1 of 3, previous.base() is index 2 and
        // std::next(previous).base() is index 1.
        results.erase(std::next(previous).base());
        logger::Info("Excluding previously connected exit node from ping results due to other available nodes");
      }
    }
  }
  return results;
}

}  // namespace norvan::exitnode
