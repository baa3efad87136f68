// Telling a service manager (systemd, Type=notify) how start-up and stop go.
// Every call is a no-op when the process was not started with a
// NOTIFY_SOCKET, so a server started by hand behaves as before.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace quorvel::daemon {

// The server listens and serves: READY=1, with `status` as the unit's
// status text.
void NotifyReady(std::string_view status);

// An orderly stop has begun and may take up to `expected`: STOPPING=1, and
// the manager's stop time-out is extended so that it does not kill the
// process before the stop can finish.
void NotifyStopping(std::string_view status, std::chrono::microseconds expected);

}  // namespace quorvel::daemon
