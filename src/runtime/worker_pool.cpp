// The elastic worker pool.
#include "runtime/worker_pool.hpp"

#include <utility>

namespace quorvel::runtime {

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> toJoin;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Every thread moves itself to retired_ as it leaves.
    exited_.wait(lock, [this] { return alive_ == 0; });
    toJoin.swap(retired_);
  }
  for (std::thread& t : toJoin) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  JoinRetired();
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  // Each idle thread takes one task; more tasks than idle threads means
  // someone would wait, so start a thread for it.
  if (queue_.size() > idle_) {
    auto self = threads_.emplace(threads_.end());
    *self = std::thread(&WorkerPool::Work, this, self);
    ++alive_;
  }
  cv_.notify_one();
}

size_t WorkerPool::Threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_;
}

size_t WorkerPool::Idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::JoinRetired() {
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> lock(mu_);
    toJoin.swap(retired_);
  }
  for (std::thread& t : toJoin) t.join();
}

void WorkerPool::Work(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Nobody is left to tell; the task's owner answers for its failures.
      }
      task = nullptr;  // its captures are released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = cv_.wait_for(lock, idleTimeout_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle for idleTimeout_: retire
  }
  retired_.push_back(std::move(*self));
  threads_.erase(self);
  --alive_;
  exited_.notify_all();  // the destructor may be waiting for alive_ == 0
}

}  // namespace quorvel::runtime
