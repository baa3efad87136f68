// A loopback TDS endpoint that plays just enough of SQL Server's side of
// the protocol to observe what an ODBC driver (FreeTDS) sends: it answers
// the pre-login without encryption, records the login (user, password,
// database, application), and then either drops the connection, or accepts
// the login and records every SQL batch, answering each with an empty
// DONE (or with a token stream the test supplies). In silent mode it accepts connections and never answers (for login
// timeouts). No SQL Server can run in the test environment; this stands in
// for it where only the client's side is under test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class FakeTdsServer {
 public:
  enum class Mode { kCaptureLogin, kAcceptLogin, kSilent };

  struct Login {
    std::string user, password, database, app, server;
  };

  explicit FakeTdsServer(Mode mode);
  ~FakeTdsServer();  // stops the listener and every connection

  int port() const { return port_; }

  // The first login received, waiting up to `seconds` for it.
  std::optional<Login> WaitForLogin(int seconds);
  // SQL batches received so far (UTF-8), in order.
  std::vector<std::string> Batches();

  // The token stream (COLMETADATA, ROW, ..., DONE) sent in answer to every
  // later batch, instead of an empty DONE.
  void SetBatchReply(std::string tokens);

 private:
  void Serve(int fd);
  void AcceptLoop();

  Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> clientFds_;
  std::optional<Login> login_;
  std::vector<std::string> batches_;
  std::string batchReply_;
};

}  // namespace quorvel::testing
