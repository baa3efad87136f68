// HTTP/1.1 (and 1.0) connections, plain or over an established TLS stream.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>

#include "http/connection.hpp"

namespace quorvel::http {

// A plain connection is the bare socket bound to its strand: the executor's
// concrete type spares every completion the type-erased executor, and the
// session needs no time-outs or rate limits of a stream wrapper.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using PlainStream = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves requests one at a time on the stream (whose executor is the
// connection's strand) until either side closes it or a time-out ends it.
// The first request's head is due headerTimeout after `start` (accept, or
// the end of the TLS handshake).
void StartHttp1Session(std::shared_ptr<ServerCore> core, PlainStream stream, std::string remote,
                       Clock::time_point start);
void StartHttp1Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote,
                       Clock::time_point start);

}  // namespace quorvel::http
