// Task<T>: the coroutine type of the server's asynchronous code (database
// statements, the operation handlers). A Task starts when it is awaited and
// hands its result (or exception) to the coroutine that awaits it; control
// passes between them by symmetric transfer, so a chain of tasks that never
// waits costs no trip through an event loop.
//
// Every chain of tasks has a Home: the I/O context it runs on between waits.
// The awaitables of runtime/io.hpp register their waits there and resume the
// chain there, whichever thread the awaited event comes from. A chain is
// started with Start() (detached, on an I/O thread) or RunSync() (blocking,
// on a thread of its own: tests, start-up and shutdown code).
//
// Coroutine frames are recycled per thread (see frame_allocator.cpp): a
// statement's handful of frames costs no trip to malloc in the steady state.
//
// g++ 12 miscompiles a co_await in some places of an expression: inside a
// conditional (?:, && and ||), inside a braced initializer, in the condition
// of an if, and an initializer_list held across the suspension. It destroys
// temporaries twice or moves from the wrong place. Await into a named local
// first and use the local; keep a co_await the whole right-hand side or its
// own statement.
#pragma once

#include <boost/asio/io_context.hpp>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel::runtime {

// Where a chain of tasks runs between its waits.
struct Home {
  boost::asio::io_context* io = nullptr;
  // Keeps `io` alive for as long as anything of the chain is registered with
  // it (a wait, a database socket's registration).
  std::shared_ptr<void> owner;
};

namespace detail {

void* AllocateFrame(std::size_t size);
void FreeFrame(void* frame, std::size_t size) noexcept;

struct PromiseBase {
  std::coroutine_handle<> continuation;
  const Home* home = nullptr;
  std::exception_ptr error;
  // The awaiting coroutine has suspended (the task waited for something);
  // otherwise it is still in the call that started the task.
  bool callerSuspended = false;

  static void* operator new(std::size_t size) { return AllocateFrame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { FreeFrame(frame, size); }

  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// At its end a task resumes whoever awaited it, if that one suspended;
// otherwise control simply returns into the awaiting call (Task's
// await_suspend), which goes on without suspending.
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
    PromiseBase& p = done.promise();
    if (p.callerSuspended && p.continuation) return p.continuation;
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    detail::FinalAwaiter final_suspend() const noexcept { return {}; }
  };

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> parent) {
    promise_type& p = handle_.promise();
    p.continuation = parent;
    p.home = parent.promise().home;
    // Runs the task until it ends or waits. Every wakeup of a chain comes
    // from its home's event loop, never from inside this call, so the flag
    // below is set before the task can end after a wait.
    handle_.resume();
    if (handle_.done()) return false;
    p.callerSuspended = true;
    return true;
  }
  T await_resume() {
    promise_type& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

// The root of a detached chain: owns its Home and destroys itself at the end.
struct Detached {
  struct promise_type : PromiseBase {
    Home own;
    template <typename... Args>
    explicit promise_type(const Home& h, Args&&...) : own(h) {
      home = &own;
    }
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
  };
};

// Reports an exception that escaped a detached chain (to the log).
void ReportEscapedException(std::exception_ptr error) noexcept;

inline Detached RunDetached(const Home&, Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    ReportEscapedException(std::current_exception());
  }
}

}  // namespace detail

// Runs `task` on the calling thread until its first wait; it goes on at
// `home`. Exceptions that escape it are logged: a detached chain must catch
// its own. The calling thread must be the one that runs home.io, or `home`
// must be such that resuming there later is fine.
inline void Start(const Home& home, Task<void> task) { detail::RunDetached(home, std::move(task)); }

// Runs `task` to its end on a private I/O context driven by the calling
// thread, and returns its result (or throws its exception). For code that
// may block: tests, start-up and shutdown, pool threads. Never call it on an
// I/O thread.
template <typename T>
T RunSync(Task<T> task);

}  // namespace quorvel::runtime

#include "runtime/task_run_sync.hpp"
