// Start-up of the quorvel server: command line, sweep timer, configuration,
// log file, banner and session table, then the listener. Afterwards the main
// thread takes the service signals: SIGHUP reopens the log file; SIGTERM or
// SIGINT stops in order (no new requests, those in flight finish, every
// session's transaction rolled back and its connections closed, exit 0); a
// second one stops at once.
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

#include "admin/listener.hpp"
#include "config/command_line.hpp"
#include "config/globals.hpp"
#include "daemon/descriptors.hpp"
#include "daemon/notify.hpp"
#include "daemon/signals.hpp"
#include "db/driver/driver.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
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

// "If:Port", as the listener is given it.
std::string ListenAddress() { return Globals.If + ":" + std::to_string(Globals.Port); }

// Everything before the listener, in its fixed order. Ends the process
// itself when the configuration or the log file is unusable; otherwise
// returns the certificate and key paths for the listener.
CertPaths StartUp(const std::string& configPath) {
  quorvel::session::StartSweepTimer();
  CertPaths certs = quorvel::config::readConfig(configPath);
  OpenLogFile();
  quorvel::log::Print(kBanner);
  // A string the driver cannot read fails every Login; say so once, now.
  if (auto driver = quorvel::db::driver::MakeDriver(Globals.DBType, Globals.ConnStr); !driver.ok()) {
    quorvel::log::Print("warning: every Login will fail: " + driver.status().message());
  }
  quorvel::session::sessionMap();  // the table exists, empty, before any request
  quorvel::session::StartIdleTimeout();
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
// a certificate is configured, on threads of its own. When listening cannot
// start, logs the reason and ends the process with status 1 rather than
// waiting silently.
std::unique_ptr<quorvel::http::Server> Listen(const CertPaths& certs, quorvel::http::Handler endpoint) {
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
  return std::move(started).value();
}

// Set once an orderly stop has begun; the listener's end is then expected.
std::atomic<bool> stopRequested{false};

// Serving ends for good only when accepting fails; the process then logs the
// reason and ends with status 1 rather than waiting silently.
void WatchListener(quorvel::http::Server& server) {
  std::thread([&server] {
    quorvel::Status stopped = server.Wait();
    if (stopRequested.load()) return;
    quorvel::log::Print("stopped listening on " + ListenAddress() + ": " +
                        (stopped.ok() ? std::string("stopped") : stopped.message()));
    std::_Exit(1);
  }).detach();
}

// What the configured load takes in descriptors: the HTTP connections the
// listener accepts at once (max_connections, or what it derives from the
// descriptor limit; with no limit, a thousand, the load this server is
// meant to carry), and the database connections (max_db_connections; with
// no limit, one for each of a thousand sessions, as the default pool mode
// gives every session its own).
quorvel::daemon::DescriptorBudget ConfiguredLoad() {
  constexpr int64_t kClients = 1000;
  const int64_t http = Globals.MaxConnections > 0   ? Globals.MaxConnections
                       : Globals.MaxConnections < 0 ? quorvel::http::DefaultMaxConnections()
                                                    : kClients;
  const int64_t db = Globals.MaxDbConnections > 0 ? Globals.MaxDbConnections : kClients;
  return quorvel::daemon::DescriptorBudget{http, db};
}

// SIGHUP, as logrotate's postrotate sends it: the log file, renamed by now,
// is reopened by its path, and the next line starts the new file.
void ReopenLogFile() {
  if (Globals.Logfile.empty()) {
    quorvel::log::Print("SIGHUP: no log file to reopen, the log goes to standard error");
    return;
  }
  quorvel::Status reopened = quorvel::log::Reopen();
  if (reopened.ok()) {
    quorvel::log::Print("SIGHUP: log file reopened");
  } else {
    quorvel::log::Print("SIGHUP: cannot reopen the log file, logging goes on to the old one: " +
                        reopened.message());
  }
}

// Ends the process with status 1 unless Done() is called within `limit`:
// an operation that never finishes must not keep a stopping server alive.
class StopDeadline {
 public:
  StopDeadline(std::chrono::seconds limit, std::string what) {
    std::thread([this, limit, what = std::move(what)] {
      std::unique_lock<std::mutex> lock(mu_);
      if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
      quorvel::log::Print(what + " did not finish within " + std::to_string(limit.count()) +
                          " s; exiting anyway (the database ends the transactions of dropped connections)");
      std::_Exit(1);
    }).detach();
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    done_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;
};

// The orderly stop, on a thread of its own: no new connections or requests;
// requests already received get up to shutdown_timeout to finish and have
// their answers written; then every session is closed (an open transaction
// rolled back, never committed; cursors and database connections closed),
// and the process ends with status 0.
[[noreturn]] void StopInOrder(quorvel::http::Server& server, std::string_view signal) {
  stopRequested.store(true);
  const std::chrono::seconds grace(Globals.ShutdownTimeout);
  // Closing sessions waits for operations still running after the grace.
  const std::chrono::seconds closing = std::max(grace, std::chrono::seconds(5));
  quorvel::daemon::NotifyStopping("stopping", grace + closing + std::chrono::seconds(5));
  quorvel::log::Print(std::string(signal) + ": stopping; requests in flight have up to " +
                      std::to_string(grace.count()) + " s to finish");
  server.Shutdown(grace);
  quorvel::log::Print("stopped listening; closing " + std::to_string(quorvel::session::sessionMap().Size()) +
                      " sessions");
  StopDeadline* deadline = new StopDeadline(closing, "closing the sessions");  // outlives its watcher
  quorvel::session::CloseAllSessions();
  deadline->Done();
  quorvel::log::Print("stopped");
  std::_Exit(0);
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

  // Before the first thread (the sweep timer's) starts, so that every thread
  // inherits the mask and the signals wait for the main thread.
  quorvel::daemon::BlockServiceSignals();
  const quorvel::daemon::DescriptorLimit limit = quorvel::daemon::RaiseDescriptorLimit();

  CertPaths certs = StartUp(*configPath);
  KeepLargeBuffersInTheHeap();
  if (auto warning = quorvel::daemon::LowDescriptorWarning(limit, ConfiguredLoad())) {
    quorvel::log::Print(*warning);
  }

  // Every clean path reaches the endpoint; the HTTP layer redirects the
  // others to their clean form.
  std::unique_ptr<quorvel::http::Server> server = Listen(certs, quorvel::service::Endpoint());
  WatchListener(*server);
  auto admin = quorvel::admin::StartConfiguredAdminListener(*server);
  quorvel::daemon::NotifyReady("serving on " + ListenAddress());
  quorvel::daemon::HandleSignals({
      .hangUp = ReopenLogFile,
      .stop = [&server](std::string_view signal) { StopInOrder(*server, signal); },
  });
}
