// HTTP/2 connections over an established TLS stream that negotiated "h2".
#pragma once

#include <memory>
#include <string>

#include "http/connection.hpp"
#include "http/http1_session.hpp"

namespace quorvel::http {

// Serves the connection until either side ends it. Each stream is one
// Request, handed to the handler as soon as it is complete (or known to be
// too large), so the streams of one connection are handled concurrently and
// answered as their answers arrive.
// The first request's head is due headerTimeout after `start` (the end of
// the TLS handshake).
void StartHttp2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote,
                       Clock::time_point start);

}  // namespace quorvel::http
