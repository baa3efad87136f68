// A mutex that a task waits for without holding a thread: the session lock.
// Waiters are served in arrival order; the lock is handed to the first one
// and its task resumed at its home. Code that is not a task (tests, shutdown)
// may take it with lock(), which blocks its thread; it meets the tasks in
// the same queue. Whoever holds it may let it go from any thread.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <mutex>

#include "runtime/task.hpp"

namespace quorvel::runtime {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Waiter {
   public:
    virtual void Wake() = 0;  // the lock is now held on the waiter's behalf

   protected:
    ~Waiter() = default;

   private:
    friend class AsyncMutex;
    Waiter* next_ = nullptr;
  };

  // co_await mutex.Lock(): goes on once the lock is held.
  class LockAwaiter final : public Waiter {
   public:
    explicit LockAwaiter(AsyncMutex& mutex) : mutex_(mutex) {}
    bool await_ready() { return mutex_.try_lock(); }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      handle_ = handle;
      home_ = handle.promise().home;
      return mutex_.Enqueue(*this);
    }
    void await_resume() const noexcept {}
    void Wake() override;

   private:
    AsyncMutex& mutex_;
    std::coroutine_handle<> handle_;
    const Home* home_ = nullptr;
  };

  LockAwaiter Lock() { return LockAwaiter(*this); }

  bool try_lock();
  void lock();    // blocks the calling thread
  void unlock();  // hands the lock to the first waiter, if any

 private:
  // Queues `waiter`; false when the lock was free after all (then it is held
  // for the waiter, which goes on without waiting).
  bool Enqueue(Waiter& waiter);

  std::mutex mu_;
  bool held_ = false;          // GUARDED_BY(mu_)
  Waiter* head_ = nullptr;     // GUARDED_BY(mu_)
  Waiter* tail_ = nullptr;     // GUARDED_BY(mu_)
};

}  // namespace quorvel::runtime
