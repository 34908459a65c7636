// A HEAD request to the control server that only asks whether it answers (the diagnosis of
// the control plane): the same proxy rules and trust store as the control channel, its own
// time-outs, redirects followed, the body never read.
//
// Threads: blocking; any thread. Cancelling `cancel` ends the request early.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "websocket/http_transfer.h"  // CertificateProblem

namespace norvan::websocket {

struct HeadRequest {
  std::string url;
  Duration connectTimeout = std::chrono::seconds(2);
  Duration timeout = std::chrono::seconds(3);
  bool verifyTLS = true;
  ContextPtr cancel;  // optional
};

// The HTTP status code of the answer. Errors read like Go's: `Head "https://h/": <reason>`;
// "context canceled" when cancelled.
Result<long> Head(const HeadRequest& request);

}  // namespace norvan::websocket
