// The operating system's trust store for the control channel's TLS: the certificate files
// OpenSSL knows on Linux (SSL_CERT_FILE and SSL_CERT_DIR override them), the "ROOT" system
// store on Windows, where OpenSSL has no store of its own. One call for the WebSocket's OpenSSL
// context and one for the token exchange's libcurl handle, so both trust the same roots.
#pragma once

#include <openssl/ssl.h>

typedef void CURL;

namespace norvan::websocket {

void UseSystemTrustStore(SSL_CTX* ctx);
void UseSystemTrustStoreInCurl(CURL* handle);

}  // namespace norvan::websocket
