// Start-up of the quorvel server: command line, sweep timer, configuration,
// log file, banner and session table, then the listener. Afterwards the main
// thread only waits; the process runs until it is killed and has no
// shutdown path of its own.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config/command_line.hpp"
#include "config/globals.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "metrics/admin.hpp"
#include "runtime/worker_pool.hpp"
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
  return certs;
}

// Replies of many rows are built in buffers of several megabytes. Left to
// glibc's sliding threshold, such buffers may be mapped fresh for every
// request and unmapped again, so each reply pays its page faults anew (most
// of the server's time under a QueryRows load). A fixed threshold keeps
// buffers up to 32 MiB in the heap, where freed ones are reused, and a high
// trim threshold keeps each free during a busy spell from handing the top
// of a heap back to the system, to fault it in again for the next reply.
constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kBusyTrimThreshold = 128 * kMiB;

void KeepLargeBuffersInTheHeap() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(32 * kMiB));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kBusyTrimThreshold));
}

// What a peak left free is given back once the server is quiet (no byte in
// or out for a couple of seconds), rather than kept for good: the buffers
// that keep the row rate steady are reused within a busy spell, and a quiet
// server has no use for them. malloc_trim alone gives back the main heap's
// top and the free pages inside every arena, but not the free top of the
// arena of each other thread (the I/O threads, the workers), where most of
// a peak ends up: glibc trims that only when a large free in that arena
// finds the top over the trim threshold. So each such thread frees a block
// of that size with the threshold lowered for the moment.
void GiveBackThisThreadsFreeMemory() {
  static std::mutex mu;  // the threshold is the whole process's
  std::lock_guard<std::mutex> lock(mu);
  constexpr size_t kNudge = 256 * 1024;  // a free this large checks its arena's top
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kNudge));
  if (void* block = std::malloc(kNudge)) {
    static_cast<volatile char*>(block)[0] = 0;  // a real allocation, not one the compiler may drop
    std::free(block);
  }
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kBusyTrimThreshold));
}

// The workers' arenas, from threads of the shared pool: as many tasks as
// glibc may have made arenas (eight per core), each held until all have
// started, so that each runs on a thread of its own (the pool starts one
// when none is idle, and a new thread takes an arena that a retired one
// left). At most twice a minute, and only when there is much to give back.
void GiveBackWorkersFreeMemory() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t previous = last.load();
  if (now - previous < 30 || mallinfo2().fordblks < 4 * kMiB || !last.compare_exchange_strong(previous, now)) return;
  struct Gate {
    std::mutex mu;
    std::condition_variable all;
    int arrived = 0;
  };
  const int tasks = static_cast<int>(std::clamp(8u * std::thread::hardware_concurrency(), 8u, 64u));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < tasks; ++i) {
    quorvel::runtime::WorkerPool::Shared().Post([gate, tasks] {
      {
        std::unique_lock<std::mutex> lock(gate->mu);
        if (++gate->arrived == tasks) gate->all.notify_all();
        gate->all.wait_for(lock, std::chrono::milliseconds(200), [&] { return gate->arrived == tasks; });
      }
      GiveBackThisThreadsFreeMemory();
    });
  }
}

// The listener's quiet-time task, run on each I/O thread.
void GiveBackFreeMemory() {
  GiveBackThisThreadsFreeMemory();
  GiveBackWorkersFreeMemory();
}

// The listener: logs its start line, then listens on If:Port, with TLS when
// a certificate is configured. Serves until accepting fails for good. When
// listening cannot start, or stops, logs the reason and ends the process
// with status 1 rather than waiting silently.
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
  options.onQuiet = GiveBackFreeMemory;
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
