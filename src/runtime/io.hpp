// Awaitables that suspend a task until something happens elsewhere: a
// client library's socket becomes ready, time passes, work that must block
// has run on the worker pool, or another task hands over. Each resumes the
// task at its Home (task.hpp), never on the thread where the event came
// from, so that a chain of tasks always runs on its own I/O thread.
//
// This is the one place where the database layer meets the event loop: the
// drivers say what they wait for, and this unit registers and waits.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/worker_pool.hpp"

namespace quorvel::runtime {

// Resumes `handle` at `home` later (never inline), from any thread.
void ResumeAt(const Home& home, std::coroutine_handle<> handle);

// What a wait on a socket came to.
struct Readiness {
  bool readable = false;
  bool writable = false;
  bool timedOut = false;
};

// The waits on one client library's socket. Registers a duplicate of the
// socket with the I/O context of each home that waits on it (at most a few;
// the least recently used one goes first), so that the library may close or
// replace its own descriptor at any time without a stale registration.
//
// Thread safety: one task at a time waits on a FdWatch; it may be destroyed
// from any thread when no task waits on it.
class FdWatch {
 public:
  FdWatch();
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Suspends until `fd` is readable (`read`) or writable (`write`), or
  // `timeout` passes (a negative timeout: none). When the socket cannot be
  // registered (out of descriptors), a pool thread polls it instead.
  class Wait;
  Wait Until(int fd, bool read, bool write, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Drops every registration (the library closed or replaced its socket).
  void Forget();

  struct Registration;

 private:
  friend class Wait;
  Registration* For(const Home& home, int fd);
  std::vector<std::unique_ptr<Registration>> registrations_;  // most recently used last
};

class FdWatch::Wait {
 public:
  Wait(FdWatch& watch, int fd, bool read, bool write, std::chrono::milliseconds timeout)
      : watch_(watch), fd_(fd), read_(read), write_(write), timeout_(timeout) {}

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> handle) {
    Suspend(*handle.promise().home, handle);
  }
  Readiness await_resume() const noexcept { return result_; }

  // Internals shared with io.cpp.
  void Suspend(const Home& home, std::coroutine_handle<> handle);
  void Complete(const Readiness& ready);
  void OpDone();

 private:
  FdWatch& watch_;
  int fd_;
  bool read_, write_;
  std::chrono::milliseconds timeout_;
  Registration* registration_ = nullptr;
  std::coroutine_handle<> handle_;
  Readiness result_;
  int pending_ = 0;   // asynchronous operations whose handlers have yet to run
  bool done_ = false; // the first of them has decided the outcome
};

inline FdWatch::Wait FdWatch::Until(int fd, bool read, bool write, std::chrono::milliseconds timeout) {
  return Wait(*this, fd, read, write, timeout);
}

// Suspends for `duration` at the task's home.
class Sleep {
 public:
  explicit Sleep(std::chrono::steady_clock::duration duration) : duration_(duration) {}
  bool await_ready() const noexcept { return duration_.count() <= 0; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> handle) {
    Suspend(*handle.promise().home, handle);
  }
  void await_resume() const noexcept {}
  void Suspend(const Home& home, std::coroutine_handle<> handle);

 private:
  std::chrono::steady_clock::duration duration_;
};

// Lets the other work of the task's I/O thread run, then goes on.
struct Yield {
  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> handle) {
    ResumeAt(*handle.promise().home, handle);
  }
  void await_resume() const noexcept {}
};

// The Home of the awaiting task, without suspending it.
struct CurrentHome {
  const Home* home = nullptr;
  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    home = handle.promise().home;
    return false;
  }
  const Home& await_resume() const noexcept { return *home; }
};

// Runs `fn` on the worker pool (work that must block: ODBC, SQLite waiting
// for a lock) and resumes the task at its home with fn's result.
template <typename Fn>
class Blocking {
 public:
  using Result = std::invoke_result_t<Fn&>;
  explicit Blocking(Fn fn) : fn_(std::move(fn)) {}

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> handle) {
    Home home = *handle.promise().home;
    WorkerPool::Shared().Post([this, handle, home] {
      try {
        if constexpr (std::is_void_v<Result>) {
          fn_();
        } else {
          result_.emplace(fn_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      ResumeAt(home, handle);
    });
  }
  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  Fn fn_;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result_{};
  std::exception_ptr error_;
};

template <typename Fn>
Blocking(Fn) -> Blocking<Fn>;

}  // namespace quorvel::runtime
