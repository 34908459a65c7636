// The page's HTTP client for the control server's web API (`HttpRequest`): requests made by
// the program with libcurl, so the page is not bound by the browser's cross-origin rules.
// Only http and https are spoken, also after redirects; header names and values are checked
// before they reach the wire, so a value cannot smuggle in a header of its own.
//
// Threads: any; each call has its own handle.
#pragma once

#include <string_view>

#include "desktop/core/daemon_link.h"

namespace norvan::desktop {

inline constexpr Duration kHttpRequestTimeout = std::chrono::seconds(12);
inline constexpr std::size_t kMaxHttpResponseBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kErrURLRequired = "url不能为空";

// `request`: `method` (text, default "GET"), `url` (required), `data` (text sent as it is,
// any other non-null value as JSON), `headers` (object; each value in its default text form).
// Content-Type is application/json unless a header replaces it; User-Agent is `userAgent`
// unless a header gives one. The result has `status`, `statusText` ("200 OK") and `data`
// (the body as JSON, or as text when it is not JSON); every HTTP status is a result, only
// transport failures are errors.
Result<Json> HttpRequest(const Json& request, std::string_view userAgent, Duration timeout = kHttpRequestTimeout);

// The default text form (%v) of a JSON value as a header value: text as it stands, numbers
// as Go prints a float64, true/false, <nil>, lists "[a b]" and objects "map[k:v]".
std::string GoValueText(const Json& value);

}  // namespace norvan::desktop
