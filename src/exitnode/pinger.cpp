#include "exitnode/pinger.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "logger/logger.h"
#include "websocket/trust_store.h"
#include "websocket/url.h"

namespace norvan::exitnode {

namespace {

constexpr std::string_view kPingPath = "/ping";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What one request saw: when the last response's header block ended, and whether we cut the
// transfer off at its body.
struct Exchange {
  MonoTime headersAt{};
  bool headersDone = false;
  bool cutAtBody = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    // The end of a response's headers; a redirect's headers are followed by the next
    // response's, so the last one counts.
    x->headersAt = MonoClock::now();
    x->headersDone = true;
  }
  return size * count;
}

// The body is never read: the answer has arrived once the headers have.
size_t onBody(char*, size_t, size_t, void* user) {
  static_cast<Exchange*>(user)->cutAtBody = true;
  return 0;
}

// The time since `start` in whole milliseconds, truncated.
int64_t wholeMilliseconds(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct nodeResult {
  ExitNode node;
  Duration latency{};
  std::string error;
};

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

  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  CURL* c = curl.get();
  auto proxy =
      websocket::ProxyFor(websocket::ProxyEnvironment::FromEnvironment(), target->scheme, target->host,
                          target->EffectivePort());
  Exchange exchange;
  char errbuf[CURL_ERROR_SIZE] = {};
  long timeoutMs = std::max<long>(1, static_cast<long>(wholeMilliseconds(timeout)));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  websocket::UseSystemTrustStoreInCurl(c);

  MonoTime start = MonoClock::now();
  CURLcode rc = curl_easy_perform(c);
  bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && exchange.cutAtBody);
  if (!answered || !exchange.headersDone) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return fail(reason);
  }
  return exchange.headersAt - start;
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
        results.erase(std::next(previous).base());
        logger::Info("Excluding previously connected exit node from ping results due to other available nodes");
      }
    }
  }
  return results;
}

}  // namespace norvan::exitnode
