#include "websocket/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <curl/curl.h>
#include <openssl/x509.h>

namespace norvan::websocket {

void UseSystemTrustStore(SSL_CTX* ctx) {
  // Copies every certificate of the machine's and user's "ROOT" store into the context's
  // store; certificates OpenSSL cannot parse are skipped.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* x509Store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(x509Store, x);
    X509_free(x);
  }
  CertCloseStore(store, 0);
}

void UseSystemTrustStoreInCurl(CURL* c) { curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)); }

}  // namespace norvan::websocket
