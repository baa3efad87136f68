// The waits of io.hpp on Asio: a duplicate of a client library's socket,
// registered as a posix::stream_descriptor with each home's I/O context, and
// steady timers.
#include "runtime/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>

namespace quorvel::runtime {

namespace asio = boost::asio;

void ResumeAt(const Home& home, std::coroutine_handle<> handle) {
  asio::post(*home.io, [handle, owner = home.owner] { handle.resume(); });
}

// A registration lives on one I/O context and is only used by tasks that
// run there.
struct FdWatch::Registration {
  Registration(const Home& home, int source, int copy) : owner(home.owner), io(home.io), source(source),
      descriptor(*home.io, copy), timer(*home.io) {}

  std::shared_ptr<void> owner;  // declared first: the context outlives what is bound to it
  asio::io_context* io;
  int source;                   // the client library's descriptor
  asio::posix::stream_descriptor descriptor;  // a duplicate of it
  asio::steady_timer timer;
};

namespace {

// Registrations kept per socket: one per I/O thread in practice, a few more
// for contexts that come and go (tests, RunSync).
constexpr size_t kMaxRegistrations = 4;

}  // namespace

FdWatch::FdWatch() = default;
FdWatch::~FdWatch() = default;

void FdWatch::Forget() { registrations_.clear(); }

FdWatch::Registration* FdWatch::For(const Home& home, int fd) {
  for (size_t i = registrations_.size(); i-- > 0;) {
    Registration* r = registrations_[i].get();
    if (r->io != home.io) continue;
    if (r->source != fd) {  // the library's socket changed under the same context
      registrations_.erase(registrations_.begin() + static_cast<long>(i));
      break;
    }
    if (i + 1 != registrations_.size()) {  // most recently used last
      auto keep = std::move(registrations_[i]);
      registrations_.erase(registrations_.begin() + static_cast<long>(i));
      registrations_.push_back(std::move(keep));
    }
    return registrations_.back().get();
  }
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  std::unique_ptr<Registration> made;
  try {
    made = std::make_unique<Registration>(home, fd, copy);
  } catch (...) {
    ::close(copy);  // the descriptor could not be registered
    return nullptr;
  }
  if (registrations_.size() >= kMaxRegistrations) registrations_.erase(registrations_.begin());
  registrations_.push_back(std::move(made));
  return registrations_.back().get();
}

void FdWatch::Wait::Suspend(const Home& home, std::coroutine_handle<> handle) {
  handle_ = handle;
  registration_ = watch_.For(home, fd_);
  if (registration_ == nullptr) {
    // No descriptor left to register with: a pool thread waits instead,
    // never the I/O thread.
    WorkerPool::Shared().Post([this, home] {
      pollfd p{fd_, static_cast<short>((read_ ? POLLIN : 0) | (write_ ? POLLOUT : 0)), 0};
      int timeout = timeout_.count() < 0 ? -1 : static_cast<int>(timeout_.count());
      int n;
      do {
        n = ::poll(&p, 1, timeout);
      } while (n < 0 && errno == EINTR);
      result_ = Readiness{};
      if (n == 0) {
        result_.timedOut = true;
      } else {
        // An error or hang-up is left for the library to meet when it reads.
        result_.readable = read_;
        result_.writable = write_ && (p.revents & (POLLOUT | POLLERR | POLLHUP));
      }
      ResumeAt(home, handle_);
    });
    return;
  }
  using Base = asio::posix::descriptor_base;
  Registration& r = *registration_;
  if (read_) {
    ++pending_;
    r.descriptor.async_wait(Base::wait_read, [this](const boost::system::error_code& ec) {
      if (!ec) {
        Complete(Readiness{true, false, false});
      } else if (ec != asio::error::operation_aborted) {
        Complete(Readiness{read_, write_, false});  // let the library meet the error
      }
      OpDone();
    });
  }
  if (write_) {
    ++pending_;
    r.descriptor.async_wait(Base::wait_write, [this](const boost::system::error_code& ec) {
      if (!ec) {
        Complete(Readiness{false, true, false});
      } else if (ec != asio::error::operation_aborted) {
        Complete(Readiness{read_, write_, false});
      }
      OpDone();
    });
  }
  if (timeout_.count() >= 0) {
    ++pending_;
    r.timer.expires_after(timeout_);
    r.timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Complete(Readiness{false, false, true});
      OpDone();
    });
  }
}

// The first event decides; the other waits are cancelled. All run on the
// registration's context, one at a time.
void FdWatch::Wait::Complete(const Readiness& ready) {
  if (done_) return;
  done_ = true;
  result_ = ready;
  if (pending_ > 1) {
    boost::system::error_code ignored;
    registration_->descriptor.cancel(ignored);
    registration_->timer.cancel();
  }
}

// The task goes on only once no handler of this wait is left to run, since
// the wait lives in the task's frame.
void FdWatch::Wait::OpDone() {
  if (--pending_ == 0) handle_.resume();
}

void Sleep::Suspend(const Home& home, std::coroutine_handle<> handle) {
  auto timer = std::make_shared<asio::steady_timer>(*home.io, duration_);
  timer->async_wait([timer, handle, owner = home.owner](const boost::system::error_code&) { handle.resume(); });
}

}  // namespace quorvel::runtime
