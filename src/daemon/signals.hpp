// The signals of a service's life: SIGHUP (logrotate: reopen the log file),
// SIGTERM and SIGINT (stop in order; a second one stops at once). They are
// taken synchronously on one thread (sigwaitinfo), never in a signal
// handler, so that what they set off may log, lock and allocate.
#pragma once

#include <functional>
#include <string_view>

namespace quorvel::daemon {

// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread. Threads started
// afterwards inherit the mask, so these signals wait until HandleSignals
// takes them: one that arrives during start-up is acted on once the server
// serves. Call it in main before any thread is started.
void BlockServiceSignals();

struct SignalActions {
  std::function<void()> hangUp;                     // each SIGHUP, on the signal thread
  std::function<void(std::string_view name)> stop;  // the first SIGTERM or SIGINT, on a thread of its own
};

// Takes the blocked signals on the calling thread until the process ends.
// The first SIGTERM or SIGINT runs `stop` on a new thread, which is to end
// the process; SIGHUP is still served meanwhile. A second SIGTERM or SIGINT
// logs a line and ends the process at once, by that signal's default
// action, as if it had never been handled.
[[noreturn]] void HandleSignals(const SignalActions& actions);

}  // namespace quorvel::daemon
