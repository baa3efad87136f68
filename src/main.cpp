// Start-up of the quorvel server: command line, sweep timer, configuration,
// log file, banner and session table, then the listener. Afterwards the main
// thread only waits; the process runs until it is killed and has no
// shutdown path of its own.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "config/command_line.hpp"
#include "config/globals.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "metrics/admin.hpp"
#include "service/endpoint.hpp"
#include "service/listener_options.hpp"
#include "session/session.hpp"

namespace {

using quorvel::config::CertPaths;
using quorvel::config::Globals;

constexpr std::string_view kBanner = "quorvel server 3.5.0 startup...";

// Sends every later log line to the configured file; on failure logs the
// system's reason (still on standard error) and ends the process with 1.
void OpenLogFile() {
  if (Globals.Logfile.empty()) return;
  quorvel::Status opened = quorvel::log::OpenFile(Globals.Logfile);
  if (!opened.ok()) {
    quorvel::log::Print(opened.message());
    std::_Exit(1);
  }
}

// Everything before the listener, in its fixed order. Ends the process
// itself when the configuration or the log file is unusable; otherwise
// returns the certificate and key paths for the listener.
CertPaths StartUp(const std::string& configPath) {
  quorvel::session::StartSweepTimer();
  CertPaths certs = quorvel::config::readConfig(configPath);
  OpenLogFile();
  quorvel::log::Print(kBanner);
  quorvel::session::sessionMap();  // the table exists, empty, before any request
  quorvel::session::StartIdleTimeout();
  return certs;
}

// The listener: logs its start line, then listens on If:Port, with TLS when
// a certificate is configured. Serves until accepting fails for good. When
// listening cannot start, or stops, logs the reason and ends the process
// with status 1 rather than waiting silently.
// Replies of many rows are built in buffers of several megabytes. Left to
// glibc's sliding threshold, such buffers may be mapped fresh for every
// request and unmapped again, so each reply pays its page faults anew (most
// of the server's time under a QueryRows load). A fixed threshold keeps
// buffers up to 32 MiB in the heap, where freed ones are reused, and the
// trim threshold keeps a burst from handing the heap's top back to the
// system at every free. What a peak leaves free is not kept for good,
// though: every few seconds, when the allocator holds more than a little
// free memory, malloc_trim gives it back (the top of every arena and the
// free pages inside them). Buffers reused within a busy moment stay; at
// worst a busy server pays one round of page faults for its reply buffers
// every few seconds, a tiny part of what faulting on every reply cost.
void KeepLargeBuffersInTheHeap() {
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 128 * kMiB);
  std::thread([] {
    constexpr size_t kKeptFree = 4 * kMiB;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (mallinfo2().fordblks > kKeptFree) malloc_trim(0);
    }
  }).detach();
}

[[noreturn]] void Listen(const CertPaths& certs, quorvel::http::Handler endpoint) {
  const bool tls = !certs.certFile.empty();
  if (tls) {
    quorvel::log::Print("start TLS server at " + Globals.If + ":" + std::to_string(Globals.Port) + " db = " +
                        Globals.DBType + " with certs " + certs.certFile + " " + certs.keyFile + "\n");
  } else {
    quorvel::log::Print("start server at " + Globals.If + ":" + std::to_string(Globals.Port) +
                        " db=" + Globals.DBType + "\n");
  }
  quorvel::http::ServerOptions options = quorvel::service::ListenerOptions(Globals, certs);
  auto started = quorvel::http::Server::Start(options, std::move(endpoint));
  if (!started.ok()) {
    quorvel::log::Print("cannot listen on " + options.address + ": " + started.status().message());
    std::_Exit(1);
  }
  auto admin = quorvel::metrics::StartConfiguredAdminListener(*started.value());
  quorvel::Status stopped = started.value()->Wait();
  quorvel::log::Print("stopped listening on " + options.address + ": " +
                      (stopped.ok() ? std::string("stopped") : stopped.message()));
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> configPath = quorvel::config::ConfigPathFromArgs(argc, argv);
  if (!configPath) {
    // Plain output, before anything else: not a log line.
    std::fwrite(quorvel::config::kUsageLine.data(), 1, quorvel::config::kUsageLine.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  CertPaths certs = StartUp(*configPath);
  KeepLargeBuffersInTheHeap();

  // Every clean path reaches the endpoint; the HTTP layer redirects the
  // others to their clean form.
  Listen(certs, quorvel::service::Endpoint());
}
