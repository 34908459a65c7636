#include "websocket/http_probe.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "websocket/trust_store.h"
#include "websocket/url.h"

namespace norvan::websocket {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<Context*>(user);
  return cancel != nullptr && cancel->Done() ? 1 : 0;
}

long millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

bool certificateFailure(CURLcode rc, std::string_view reason) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || reason.find("certificate") != std::string_view::npos;
}

}  // namespace

Result<long> Head(const HeadRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto target = ParseURL(request.url);
  if (!target) return Fail(Error(fmt::format("parse {}: {}", gofmt::Quote(request.url), target.error())));
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail("curl_easy_init failed");
  auto proxy = ProxyFor(ProxyEnvironment::FromEnvironment(), target->scheme, target->host, target->EffectivePort());

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(request.connectTimeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(request.timeout));
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, request.cancel.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (request.verifyTLS) {
    UseSystemTrustStoreInCurl(c);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (request.cancel && request.cancel->Done()) {
    return Fail(Error(fmt::format("Head {}: context canceled", gofmt::Quote(request.url)), ErrorKind::Canceled));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (request.cancel && request.cancel->Done()) {
      return Fail(Error(fmt::format("Head {}: context canceled", gofmt::Quote(request.url)), ErrorKind::Canceled));
    }
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    Error err(fmt::format("Head {}: {}", gofmt::Quote(request.url), reason));
    if (certificateFailure(rc, reason)) return Fail(std::move(err).WithPayload(CertificateProblem{}));
    return Fail(std::move(err));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace norvan::websocket
