// TLS context setup and ALPN.
#include "http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quorvel::http {
namespace {

// The wire form of the ALPN list, in our order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
               unsigned int offeredLength, void*) {
  // SSL_select_next_proto walks its first list and takes the first entry
  // the second also holds: passing ours first makes our preference decide.
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kAlpn, sizeof kAlpn, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The texts of OpenSSL's error queue, which is emptied.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

// A readable file, or the system's reason why not (OpenSSL's own text for a
// missing file is obscure).
Status CheckReadable(const std::string& what, const std::string& path) {
  if (path.empty()) return Status::Error(what + " file not set");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Status::Error("open " + what + " file " + path + ": " + std::strerror(errno));
  std::fclose(file);
  return Status::Ok();
}

// The private key of a PEM file, or null (the reason is in OpenSSL's error
// queue). An encrypted key fails instead of prompting for its pass phrase.
EVP_PKEY* ReadPrivateKey(const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  auto noPassPhrase = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, noPassPhrase, nullptr);
  BIO_free(file);
  return key;
}

}  // namespace

StatusOr<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& certFile,
                                                                     const std::string& keyFile) {
  namespace ssl = boost::asio::ssl;
  if (Status s = CheckReadable("certificate", certFile); !s.ok()) return s;
  if (Status s = CheckReadable("key", keyFile); !s.ok()) return s;

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return Status::Error("load certificate file " + certFile + ": " + OpenSslErrors());
  }
  // The key is read here rather than by SSL_CTX_use_PrivateKey_file, for
  // two reasons: OpenSSL would ask for the pass phrase of an encrypted key
  // on the terminal, and a key of another certificate would only be
  // reported as "key values mismatch".
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(ReadPrivateKey(keyFile), EVP_PKEY_free);
  if (key == nullptr) return Status::Error("load key file " + keyFile + ": " + OpenSslErrors());
  if (X509_check_private_key(SSL_CTX_get0_certificate(native), key.get()) != 1) {
    ERR_clear_error();
    return Status::Error("key file " + keyFile + " does not match the certificate in " + certFile);
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return Status::Error("load key file " + keyFile + ": " + OpenSslErrors());
  }
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  return context;
}

std::string_view SelectedProtocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  if (data == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(data), length);
}

}  // namespace quorvel::http
