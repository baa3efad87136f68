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
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::runtime {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  // Runs the tasks still queued, then waits for every task to finish. Must
  // not be called from one of the pool's tasks.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, starting one if none is idle. A task
  // should not throw; an exception escaping it is caught and dropped.
  void Post(std::function<void()> task);

  size_t Threads();  // threads alive
  size_t Idle();     // threads waiting for work

  // The pool of the process; never destroyed, so that exit never waits for
  // a task blocked on a database.
  static WorkerPool& Shared();

 private:
  using ThreadList = std::list<std::thread>;

  void Work(ThreadList::iterator self);
  void JoinRetired();  // REQUIRES: mu_ not held

  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable cv_;      // work arrived, or stopping
  std::condition_variable exited_;  // a thread left
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  ThreadList threads_;                       // GUARDED_BY(mu_); live and retiring threads
  std::vector<std::thread> retired_;         // GUARDED_BY(mu_); to be joined
  size_t alive_ = 0;                         // GUARDED_BY(mu_)
  size_t idle_ = 0;                          // GUARDED_BY(mu_)
  bool stopping_ = false;                    // GUARDED_BY(mu_)
};

}  // namespace quorvel::runtime
