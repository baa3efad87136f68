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
void StartHttp2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote);

}  // namespace quorvel::http
