// Self-signed test certificates through OpenSSL's API.
#include "support/tls_cert.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace quorvel::testing {
namespace {

// One overload per type lets Owned pick the matching free function. unique_ptr does not call its
// deleter on null, which matters for fclose.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(std::FILE* p) const { std::fclose(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

// Adds one extension given in OpenSSL's configuration syntax. The certificate serves as both
// issuer and subject in the context, as it signs itself. "hash" is computed from the subject's
// public key, so the key must be set before this is called.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns and frees its extension; -1 appends it at the
  // end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

TestCertificate MakeTestCertificate(const std::string& dir, const std::string& prefix) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) {
    ADD_FAILURE() << "cannot generate a test key";
    return {};
  }
  Owned<X509> cert(X509_new());
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                             -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  bool ok = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    ADD_FAILURE() << "cannot sign the test certificate";
    return {};
  }

  TestCertificate files{dir + "/" + prefix + "cert.pem", dir + "/" + prefix + "key.pem"};
  Owned<std::FILE> certOut(std::fopen(files.certFile.c_str(), "wb"));
  Owned<std::FILE> keyOut(std::fopen(files.keyFile.c_str(), "wb"));
  if (!certOut || !keyOut || PEM_write_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ADD_FAILURE() << "cannot write the test certificate into " << dir;
    return {};
  }
  return files;
}

}  // namespace quorvel::testing
