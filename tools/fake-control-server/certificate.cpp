/*
 * Builds a P-256 key and an X.509 certificate signed with that same key, entirely in memory, and
 * returns both as PEM text. The OpenSSL objects sit in unique_ptr wrappers, so early error returns
 * free them. Fields and extensions are filled in first and the signature comes last, since it
 * covers them all.
 */
#include "fake-control-server/certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/netip.h"

namespace norvan::fakecontrol {

namespace {

// Takes the free function as a template argument, so the pointers carry no extra state.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the original is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<Certificate> MakeSelfSignedCertificate(const std::vector<std::string>& names) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("certificate: key generation failed");
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so a first byte of 0xff becomes 0x7f and the serial fits in 16 bytes as a
  // positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates clients whose clocks run slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake-control-server"), -1, -1, 0);
  // Copies the subject, so it has to follow the CN entry above.
  X509_set_issuer_name(cert.get(), subject);

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ',';
    // "localhost" and "demo" give "DNS:localhost,DNS:demo". With no names the extension is left
    // out.
    san += (IPAddr::Parse(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty() && !addExtension(cert.get(), NID_subject_alt_name, san)) {
    return Fail("certificate: bad subject alternative names");
  }
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail("certificate: signing failed");

  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return Certificate{bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace norvan::fakecontrol
