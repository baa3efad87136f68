// HTTP/1.1 (and 1.0) connections, plain or over an established TLS stream.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>

#include "http/connection.hpp"

namespace quorvel::http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves requests one at a time on the stream (whose executor is the
// connection's strand) until either side closes it.
void StartHttp1Session(std::shared_ptr<ServerCore> core, PlainStream stream, std::string remote);
void StartHttp1Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote);

}  // namespace quorvel::http
