// The server's TLS context: the PEM certificate chain and its private key,
// OpenSSL's default protocol versions and ciphers, and ALPN offering "h2"
// then "http/1.1" (the server's preference decides; a client that offers
// neither, or no ALPN at all, gets HTTP/1.1).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace quorvel::http {

StatusOr<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& certFile,
                                                                     const std::string& keyFile);

// The protocol that ALPN chose on an established connection ("h2",
// "http/1.1"), or empty.
std::string_view SelectedProtocol(SSL* ssl);

}  // namespace quorvel::http
