// CancelSource: a one-shot, thread-safe signal that work under way should
// stop, with the reason why. One verb for every cause: a statement past its
// time, a client that went away, a session ended from the admin side, the
// process stopping. Whoever can stop something (a database statement)
// registers a callback for as long as it runs; the callback runs once, on the
// thread that fires the signal, and must be quick and never block (send a
// cancel request elsewhere, set a flag).
//
// Built on std::stop_source: a CancelCallback's destructor waits for its
// callback if that is running on another thread at the time, so nothing it
// refers to goes away under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <utility>

namespace quorvel {

enum class CancelReason : uint8_t {
  kNone,
  kTimedOut,      // a statement ran past statement_timeout
  kClientGone,    // the client's connection closed, or its HTTP/2 stream was reset
  kSessionEnded,  // the session was ended from the admin side
  kStopping,      // the process is stopping
};

// "statement_timeout", "client gone", ... for log lines and tests.
constexpr std::string_view CancelReasonName(CancelReason reason) {
  switch (reason) {
    case CancelReason::kNone: return "none";
    case CancelReason::kTimedOut: return "timed out";
    case CancelReason::kClientGone: return "client gone";
    case CancelReason::kSessionEnded: return "session ended";
    case CancelReason::kStopping: return "stopping";
  }
  return "unknown";
}

// Thread safety: every member may be called from any thread.
class CancelSource {
 public:
  CancelSource() = default;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  // Fires the signal: the registered callbacks run now, on this thread.
  // True when this call fired it; later calls do nothing (the first reason
  // stays).
  bool Cancel(CancelReason why) {
    CancelReason expected = CancelReason::kNone;
    if (!reason_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return false;
    source_.request_stop();
    return true;
  }

  bool Cancelled() const { return reason_.load(std::memory_order_acquire) != CancelReason::kNone; }
  CancelReason Reason() const { return reason_.load(std::memory_order_acquire); }

  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::atomic<CancelReason> reason_{CancelReason::kNone};
};

// Runs `fn` once when the source fires while this object lives (at once, on
// this thread, when it has fired already).
template <typename Fn>
using CancelCallback = std::stop_callback<Fn>;

}  // namespace quorvel
