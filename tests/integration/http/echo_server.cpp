// The test handler and its server.
#include "integration/http/echo_server.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quorvel::http {

// Requests enter through the callback given to Server::Start and go to Handle, which notes the
// target and then picks by path how the Responder is used: at once, on a worker thread, later
// through ReleaseHeld, or not at all. Echo turns what the handler saw into reply headers, so that
// a test can check it from the client's side. The recorded targets and the parked Responders are
// shared between handler calls, workers and the test's thread; mu_ guards them, and changed_ wakes
// those who wait for more held requests.
Response Echo(const Request& request) {
  Response response;
  response.AddHeader("Content-Type", "text/plain");
  response.AddHeader("X-Method", request.method);
  response.AddHeader("X-Target", request.target);
  response.AddHeader("X-Version", std::to_string(request.version));
  response.AddHeader("X-Body-Length", std::to_string(request.body.size()));
  response.AddHeader("X-Too-Large", request.bodyTooLarge ? "1" : "0");
  response.AddHeader("X-Chunked", request.chunked ? "1" : "0");
  std::string names;
  for (const Header& h : request.headers) names += (names.empty() ? "" : ",") + h.name;
  response.AddHeader("X-Header-Names", names);
  response.body = request.body;
  return response;
}

std::string Digest(std::string_view bytes) {
  // Each byte is XORed in before the multiplication, which wraps modulo 2^64. Empty input leaves
  // the start value, "cbf29ce484222325".
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  // Sixteen digits, padded with zeros, and the terminator.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

EchoServer::EchoServer(ServerOptions options) {
  // Port 0 lets the system pick a free port; Port() tells which one it was.
  if (options.address.empty()) options.address = "127.0.0.1:0";
  tls_ = !options.certFile.empty();
  auto started = Server::Start(options, [this](Request&& request, Responder respond) {
    Handle(std::move(request), std::move(respond));
  });
  if (!started.ok()) {
    // A constructor cannot return the failure, so server_ stays null and ok() is false. Tests
    // check ok() before Port(), which dereferences server_.
    ADD_FAILURE() << "server did not start: " << started.status().message();
    return;
  }
  server_ = std::move(started.value());
}

EchoServer::~EchoServer() {
  // server_ is null when the start failed. Responders still parked are called after the stop, so
  // none is destroyed unused.
  if (server_) server_->Stop();
  ReleaseHeld();
}

std::string EchoServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + path;
}

std::vector<std::string> EchoServer::Targets() {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

std::vector<std::string> EchoServer::SeenAfterAnswer() {
  std::lock_guard<std::mutex> lock(mu_);
  return seenAfterAnswer_;
}

size_t EchoServer::Held() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

bool EchoServer::WaitHeld(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before the first wait, so requests already held count at once; after
  // 30 s without enough of them the result is false.
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.size() >= n; });
}

void EchoServer::ReleaseHeld(int status) {
  std::vector<Responder> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the whole list under the lock and answering outside it keeps mu_ free while
    // Responders run. A second call finds an empty list.
    held.swap(held_);
  }
  for (Responder& respond : held) {
    Response response;
    response.status = status;
    response.body = "released";
    respond(std::move(response));
  }
}

void EchoServer::Handle(Request&& request, Responder respond) {
  std::string path = request.target.substr(0, request.target.find('?'));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the path is looked at, so dropped and throwing requests are listed too.
    targets_.push_back(request.target);
    if (path == "/hold") {
      held_.push_back(std::move(respond));
      changed_.notify_all();
      return;
    }
  }
  if (path == "/after-holds") {
    size_t n = std::stoul(request.target.substr(request.target.find("n=") + 2));
    // The wait blocks, so it runs on the pool and the thread that called the handler goes back to
    // the server.
    pool_.Post([this, n, request = std::move(request), respond = std::move(respond)] {
      if (!WaitHeld(n)) {
        Response missing;
        missing.status = 503;
        missing.body = "the requests to hold did not arrive\n";
        return respond(std::move(missing));
      }
      respond(Echo(request));
    });
    return;
  }
  if (path == "/slow") {
    pool_.Post([request = std::move(request), respond = std::move(respond)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      respond(Echo(request));
    });
    return;
  }
  if (path == "/digest") {
    Response response;
    response.AddHeader("X-Body-Length", std::to_string(request.body.size()));
    response.AddHeader("X-Body-Digest", Digest(request.body));
    return respond(std::move(response));
  }
  if (path == "/answer-first") {
    respond(Echo(request));
    // Locked after the answer, so that the Responder does not run under mu_.
    std::lock_guard<std::mutex> lock(mu_);
    seenAfterAnswer_.push_back(request.target + " " + request.body);
    return;
  }
  if (path == "/framing") {
    Response response;
    response.AddHeader("X-Split", "a\r\nInjected: 1");
    response.AddHeader("X-Name\nInjected-Name", "2");
    response.AddHeader("content-length", "999");
    response.AddHeader("Transfer-Encoding", "chunked");
    response.AddHeader("CONNECTION", "close");
    response.AddHeader("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    response.body = "framed";
    return respond(std::move(response));
  }
  // Returning destroys `respond`, which is owned by this call.
  if (path == "/drop") return;
  if (path == "/throw") throw std::runtime_error("test handler failure");
  if (path == "/throw-long") {
    throw std::runtime_error("long failure\n2026/01/01 00:00:00 forged line\n" + std::string(1024 * 1024, 'x'));
  }
  respond(Echo(request));
}

}  // namespace quorvel::http
