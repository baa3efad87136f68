// RunSync's body; included at the end of task.hpp.
#pragma once

#include <boost/asio/executor_work_guard.hpp>

namespace quorvel::runtime {

namespace detail {

// The references point at RunSync's locals, which stay valid because RunSync keeps looping until
// done is set.
template <typename T>
Task<void> Capture(Task<T> task, std::optional<T>& out, std::exception_ptr& error, bool& done) {
  try {
    T value = co_await std::move(task);
    out.emplace(std::move(value));
  } catch (...) {
    error = std::current_exception();
  }
  // Set last on both paths, so once done is true, either out or error is already filled.
  done = true;
}

inline Task<void> Capture(Task<void> task, std::exception_ptr& error, bool& done) {
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}

}  // namespace detail

template <typename T>
T RunSync(Task<T> task) {
  auto io = std::make_shared<boost::asio::io_context>(1);
  Home home{io.get(), io};
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    Start(home, detail::Capture(std::move(task), error, done));
  } else {
    std::optional<T> out;
    Start(home, detail::Capture(std::move(task), out, error, done));
    // Without the guard, run_one would stop the context and return at once while the task waits on
    // something the context does not count as work, and the loop would spin forever.
    auto work = boost::asio::make_work_guard(*io);
    while (!done) io->run_one();
    if (error) std::rethrow_exception(error);
    // With error null, Capture got past emplace, so out holds a value.
    return std::move(*out);
  }
  auto work = boost::asio::make_work_guard(*io);
  while (!done) io->run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::runtime
