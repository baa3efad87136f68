// A home for housekeeping tasks that belong to no request: ending the
// resources of sessions that the sweep or the idle time-out removed. One
// thread of its own runs it, started on first use and kept for the life of
// the process.
#pragma once

#include "runtime/task.hpp"

namespace quorvel::runtime {

const Home& BackgroundHome();

// Starts `task` at the background home (from any thread).
void StartInBackground(Task<void> task);

}  // namespace quorvel::runtime
