// One HTTP exchange through libcurl, set up the same way for every caller: the control
// channel's proxy rules (our own reading of the environment, not libcurl's), the system trust
// store, http and https only, no signals, the body collected up to a limit. The page's HTTP
// client, the exit node ping, the token request and the control server probe are built on it;
// each keeps its own error texts around the reason given here.
//
// Threads: blocking; any thread. Cancelling `cancel` ends the exchange early.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace norvan::websocket {

struct HttpTransfer {
  std::string method = "GET";  // GET without a body and HEAD as such; any other method sends `body`
  std::string url{};
  std::optional<std::string> body{};
  // Sent as given, in order; an empty value is sent as an empty header, not dropped.
  std::vector<std::pair<std::string, std::string>> headers{};
  bool followRedirects = true;  // up to 10, to http and https only
  Duration timeout{};           // the whole exchange; zero means none
  Duration connectTimeout{};    // zero leaves libcurl's default
  bool verifyTLS = true;
  bool acceptEncoding = false;  // offer (and undo) every content encoding libcurl knows
  std::size_t maxBodyBytes = 1u << 20;
  // The answer counts once its headers have arrived: the body is never read.
  bool stopAtBody = false;
  ContextPtr cancel{};  // optional
};

struct HttpResponse {
  long status = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK", of the last response when redirects were followed
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response
  std::string body;
  std::string redirectTo;  // the absolute target of a redirect that was not followed
  MonoTime startedAt{};                    // just before libcurl began the exchange
  std::optional<MonoTime> headersEndedAt;  // when the last response's header block ended
};

// Marks a failure caused by the server's certificate (unknown authority, expired,
// self-signed, wrong name).
struct CertificateProblem : ErrorPayload {};

// The answer, whatever its status. A failure's message is the bare reason, for the caller to
// put after its own "Get \"url\": ": libcurl's error text, "context canceled" (kind Canceled)
// or "response body larger than N bytes"; a certificate failure carries `CertificateProblem`.
Result<HttpResponse> PerformHttp(const HttpTransfer& transfer);

}  // namespace norvan::websocket
