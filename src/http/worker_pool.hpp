// An elastic pool of threads for work that may block (database calls). A
// task never waits for a thread: when none is idle a new one is started, so
// a task blocked for good (a lock held by another session's open
// transaction) can never stop the task that would release it. Threads that
// stay idle for a while retire.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvel::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~WorkerPool();  // waits for running tasks to finish
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

  size_t Threads();  // threads alive
  size_t Idle();     // threads waiting for work

  // The pool of the process.
  static WorkerPool& Shared();

 private:
  void Work();

  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  size_t threads_ = 0;                       // GUARDED_BY(mu_)
  size_t idle_ = 0;                          // GUARDED_BY(mu_)
  bool stopping_ = false;                    // GUARDED_BY(mu_)
};

}  // namespace quorvel::http
