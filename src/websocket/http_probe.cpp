/*
 * Sends one HEAD request through PerformHttp and returns the status, rewording failures to name
 * the request. Any HTTP status counts as an answer, so a 404 or 503 is a value and not an error.
 */
#include "websocket/http_probe.h"

#include "base/gofmt.h"
#include "websocket/url.h"

namespace norvan::websocket {

Result<long> Head(const HeadRequest& request) {
  // Parsed here first so that a bad URL reads "parse ..." and not "Head ...".
  auto target = ParseURL(request.url);
  if (!target) return Fail(Error(fmt::format("parse {}: {}", gofmt::Quote(request.url), target.error())));
  HttpTransfer head{.method = "HEAD",
                    .url = request.url,
                    .timeout = request.timeout,
                    .connectTimeout = request.connectTimeout,
                    .verifyTLS = request.verifyTLS,
                    .cancel = request.cancel};
  auto response = PerformHttp(head);
  if (!response) {
    const Error& cause = response.error();
    // The new error takes over only the text, so the cancelled kind and the certificate mark are
    // carried across by hand.
    Error err(fmt::format("Head {}: {}", gofmt::Quote(request.url), cause.message()),
              cause.Is(ErrorKind::Canceled) ? ErrorKind::Canceled : ErrorKind::Other);
    if (cause.As<CertificateProblem>() != nullptr) return Fail(std::move(err).WithPayload(CertificateProblem{}));
    return Fail(std::move(err));
  }
  return response->status;
}

}  // namespace norvan::websocket
