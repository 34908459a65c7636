#include "websocket/trust_store.h"

#include <curl/curl.h>

#include <cstdlib>

namespace norvan::websocket {

void UseSystemTrustStore(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

void UseSystemTrustStoreInCurl(CURL* c) {
  // libcurl has the distribution's bundle built in; the overrides are OpenSSL's variables,
  // which the WebSocket's context reads by itself.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
}

}  // namespace norvan::websocket
