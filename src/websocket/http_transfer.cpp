/*
 * Performs one blocking HTTP exchange on a fresh libcurl handle. PerformHttp picks the proxy, sets
 * the options and runs the transfer, during which libcurl calls back into an Exchange on the stack
 * that collects headers and body. A callback can stop the transfer, and leaves a flag or the
 * cancelled context behind as the reason. Afterwards those are read together with libcurl's result
 * code to decide between a response and an error.
 */
#include "websocket/http_transfer.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "websocket/trust_store.h"
#include "websocket/url.h"

namespace norvan::websocket {

namespace {

constexpr long kMaxRedirects = 10;

// Concurrent first callers wait here until the global initialisation has finished, so no handle is
// created before it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks see of one exchange while it runs.
struct Exchange {
  // A reference: the caller's request must outlive the exchange.
  const HttpTransfer& request;
  HttpResponse response;
  bool tooLarge = false;
  bool cutAtBody = false;
};

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
// The flag set beforehand tells a wanted stop from an oversized body.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->request.stopAtBody) {
    x->cutAtBody = true;
    return 0;  // aborts the transfer
  }
  // Tested before appending, so the stored body never exceeds the limit; a body of exactly
  // maxBodyBytes is accepted.
  if (x->response.body.size() + n > x->request.maxBodyBytes) {
    x->tooLarge = true;
    return 0;
  }
  x->response.body.append(data, n);
  return n;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Called once per header line; a redirect's block is followed by the next response's, so a
// status line starts the headers afresh and the last block is what remains.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  HttpResponse& r = x->response;
  if (line == "\r\n" || line == "\n") {
    // Overwritten at the end of each header block, so after redirects it holds the time of the
    // last one.
    r.headersEndedAt = MonoClock::now();
  } else if (line.starts_with("HTTP/")) {
    r.statusLine = std::string(trimmed(line));
    r.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
  // The full size must be returned even for ignored lines, or libcurl aborts the transfer.
  return size * count;
}

// A non-zero result makes libcurl abort. It calls this regularly even while no data moves, so
// cancelling also ends a stalled request.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancel = static_cast<Exchange*>(user)->request.cancel;
  return cancel && cancel->Done() ? 1 : 0;
}

// Rounds toward zero: 1999 microseconds become 1 millisecond.
long milliseconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

HeaderList headerList(const HttpTransfer& t) {
  HeaderList list;
  for (const auto& [name, value] : t.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Appending returns the head of the list, so ownership is released to the call and taken back
    // from its result; a plain reset on the held pointer would free the list still in use.
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  return list;
}

// A GET that carries a body takes the last branch, as a custom method. For HEAD a body is ignored.
void setMethod(CURL* c, const HttpTransfer& t) {
  if (t.method == "GET" && !t.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST through libcurl's own method, so that redirects change it the way browsers do.
    if (t.method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
    else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body ? t.body->data() : "");
    // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so the
    // request's body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body ? t.body->size() : 0));
  }
}

Error failure(const Exchange& x, CURLcode rc, const char* errbuf) {
  // Cancellation and the size limit come first, because both surface as libcurl's generic abort
  // codes, whose text would hide the real reason.
  if (x.request.cancel && x.request.cancel->Done()) return ErrCanceled();
  if (x.tooLarge) return Error(fmt::format("response body larger than {} bytes", x.request.maxBodyBytes));
  // The error buffer holds the more specific text when libcurl filled it; otherwise the code's
  // general description is used.
  std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  bool certificate = rc == CURLE_PEER_FAILED_VERIFICATION || reason.find("certificate") != std::string::npos;
  Error err(std::move(reason));
  if (certificate) return std::move(err).WithPayload(CertificateProblem{});
  return err;
}

}  // namespace

Result<HttpResponse> PerformHttp(const HttpTransfer& t) {
  if (t.cancel && t.cancel->Done()) return Fail(ErrCanceled());
  auto target = ParseURL(t.url);
  if (!target) return Fail(target.error());
  initCurlOnce();
  EasyHandle curl(curl_easy_init());
  if (!curl) return Fail("curl_easy_init failed");
  CURL* c = curl.get();
  HeaderList headers = headerList(t);
  // Chosen from the original URL's scheme, host and port, and kept for the whole transfer,
  // redirects included.
  auto proxy = ProxyFor(ProxyEnvironment::FromEnvironment(), target->scheme, target->host, target->EffectivePort());

  Exchange x{.request = t, .response = {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  setMethod(c, t);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, t.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so a server cannot send the transfer to another
  // protocol such as file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (t.acceptEncoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps libcurl from using signals for time-outs, which would affect the whole process when
  // several threads run transfers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (t.connectTimeout > Duration::zero()) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(t.connectTimeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, milliseconds(t.timeout));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  if (t.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    // Progress calls are off by default; without this onProgress would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (t.verifyTLS) {
    UseSystemTrustStoreInCurl(c);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  x.response.startedAt = MonoClock::now();
  CURLcode rc = curl_easy_perform(c);
  // Stopping at the body shows up as a write error, yet the headers are complete, so it counts as
  // an answer.
  bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.cutAtBody);
  if (!answered) return Fail(failure(x, rc, errbuf));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.response.status);
  char* location = nullptr;
  // libcurl gives the absolute URL it would have followed. The string belongs to the handle, which
  // is freed on return, so it has to be taken over here.
  if (!t.followRedirects && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    x.response.redirectTo = location;
  }
  return std::move(x.response);
}

}  // namespace norvan::websocket
