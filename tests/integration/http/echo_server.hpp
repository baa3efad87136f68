// An in-process server on 127.0.0.1 with a test handler. By path:
//   /hold     parks the Responder until ReleaseHeld()
//   /after-holds?n=N   on a worker thread, waits until N requests are held,
//             then answers with the echo (503 if they are not held within
//             30 s); the held ones stay held
//   /slow     answered by a worker thread after a short pause
//   /digest   answered at once with X-Body-Length and X-Body-Digest
//             (Digest of the body) and no body
//   /framing  answered at once with body "framed" and headers that the
//             layer must not pass on as they are: a value and a name with
//             line breaks, its own Content-Length, Transfer-Encoding and
//             Connection, and a Date of its own
//   /drop     drops the Responder uncalled
//   /throw    the handler throws
//   /throw-long   the handler throws an exception whose text is 1 MiB long
//             and holds line breaks
//   /answer-first   answered at once with the echo; after the Responder
//             returns, the handler notes the target and body it still sees
//             (see SeenAfterAnswer)
//   anything else: answered at once with the request echoed: the body
//             unchanged and X-Method, X-Target, X-Version, X-Body-Length,
//             X-Too-Large, X-Chunked, X-Header-Names (comma-separated, as
//             received) headers.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "runtime/worker_pool.hpp"

namespace quorvel::http {

class EchoServer {
 public:
  explicit EchoServer(ServerOptions options = {});
  ~EchoServer();

  bool ok() const { return server_ != nullptr; }
  uint16_t Port() const { return server_->Port(); }
  // "http://127.0.0.1:port" + path, or https when serving TLS.
  std::string Url(const std::string& path) const;
  // The targets the handler saw, in order.
  std::vector<std::string> Targets();
  // What /answer-first requests looked like after their answer was given:
  // "target body".
  std::vector<std::string> SeenAfterAnswer();
  size_t Held();
  // Waits until `n` requests are held.
  bool WaitHeld(size_t n);
  // Answers every held request with `status`.
  void ReleaseHeld(int status = 200);
  Server& server() { return *server_; }
  void Stop() { server_->Stop(); }

 private:
  void Handle(Request&& request, Responder respond);

  bool tls_ = false;
  runtime::WorkerPool pool_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> targets_;  // GUARDED_BY(mu_)
  std::vector<std::string> seenAfterAnswer_;  // GUARDED_BY(mu_)
  std::vector<Responder> held_;       // GUARDED_BY(mu_)
  std::unique_ptr<Server> server_;
};

// The echo answer for `request`.
Response Echo(const Request& request);

// Bodies around a limit of 1000 bytes, sent with a length or without one,
// for the body-limit tests of both protocols.
struct BodyLimitCase {
  size_t size;
  bool chunked;
  bool tooLarge;
};
inline constexpr int64_t kBodyLimitOfCases = 1000;
inline constexpr BodyLimitCase kBodyLimitCases[] = {
    {1000, false, false}, {1001, false, true},          {1000, true, false},
    {1001, true, true},   {5 * 1024 * 1024, false, true}, {5 * 1024 * 1024, true, true},
};

// A 64-bit FNV-1a hash of `bytes` in hexadecimal.
std::string Digest(std::string_view bytes);

}  // namespace quorvel::http
