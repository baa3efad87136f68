// The session lock's queue.
#include "runtime/async_mutex.hpp"

#include "runtime/io.hpp"

namespace quorvel::runtime {

void AsyncMutex::LockAwaiter::Wake() {
  // The home may be another I/O thread than the one letting go.
  ResumeAt(*home_, handle_);
}

bool AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> guard(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool AsyncMutex::Enqueue(Waiter& waiter) {
  std::lock_guard<std::mutex> guard(mu_);
  if (!held_) {
    held_ = true;
    return false;
  }
  waiter.next_ = nullptr;
  if (tail_) {
    tail_->next_ = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  return true;
}

void AsyncMutex::lock() {
  struct ThreadWaiter final : Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void Wake() override {
      std::lock_guard<std::mutex> guard(mu);
      woken = true;
      cv.notify_one();
    }
  } waiter;
  if (!Enqueue(waiter)) return;
  std::unique_lock<std::mutex> guard(waiter.mu);
  waiter.cv.wait(guard, [&] { return waiter.woken; });
}

void AsyncMutex::unlock() {
  Waiter* next;
  {
    std::lock_guard<std::mutex> guard(mu_);
    next = head_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    head_ = next->next_;
    if (head_ == nullptr) tail_ = nullptr;
    // held_ stays true: the lock passes straight to `next`.
  }
  next->Wake();
}

}  // namespace quorvel::runtime
