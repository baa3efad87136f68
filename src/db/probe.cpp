// The readiness probe: one connection attempt at a time, waited for with a
// deadline.
#include "db/probe.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "config/globals.hpp"
#include "db/handle.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_pool.hpp"

namespace quorvel::db {
namespace {

struct Attempt {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;  // GUARDED_BY(mu)
  Status result;          // GUARDED_BY(mu)
};

std::mutex attemptMu;
std::shared_ptr<Attempt> running;  // GUARDED_BY(attemptMu)

runtime::Task<Status> Connect() {
  StatusOr<std::unique_ptr<Handle>> handle = NewHandle(config::Globals.DBType, config::Globals.ConnStr);
  if (!handle.ok()) co_return handle.status();
  // Readiness is the state of now: no waiting for a database that is down.
  handle.value()->SetReconnectWait(std::chrono::milliseconds(0));
  // Begin needs a connection of its own; rolling back leaves nothing behind.
  StatusOr<std::unique_ptr<Tx>> tx = co_await handle.value()->Begin();
  if (!tx.ok()) co_return tx.status();
  Status rolledBack = co_await tx.value()->Rollback();
  co_return rolledBack;
}

}  // namespace

Status ProbeDatabase(std::chrono::milliseconds timeout) {
  std::shared_ptr<Attempt> attempt;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(attemptMu);
    if (!running) {
      running = std::make_shared<Attempt>();
      start = true;
    }
    attempt = running;
  }
  if (start) {
    runtime::WorkerPool::Shared().Post([attempt] {
      // A pool thread may wait: the attempt runs to its end here.
      Status result = runtime::RunSync(Connect());
      {
        std::lock_guard<std::mutex> lock(attempt->mu);
        attempt->finished = true;
        attempt->result = std::move(result);
      }
      attempt->done.notify_all();
      std::lock_guard<std::mutex> lock(attemptMu);
      if (running == attempt) running.reset();
    });
  }
  std::unique_lock<std::mutex> lock(attempt->mu);
  if (!attempt->done.wait_for(lock, timeout, [&] { return attempt->finished; })) {
    return Status::Error("no database connection within " + std::to_string(timeout.count()) + " ms");
  }
  return attempt->result;
}

}  // namespace quorvel::db
