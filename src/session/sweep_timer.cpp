// The thread that runs the sweep of stale sessions on a fixed schedule.
#include "session/session.hpp"

namespace quorvel::session {

SweepTimer::SweepTimer(std::function<void()> sweep, std::chrono::nanoseconds first,
                       std::chrono::nanoseconds every)
    : sweep_(std::move(sweep)) {
  thread_ = std::thread([this, first, every] { Run(first, every); });
}

SweepTimer::~SweepTimer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SweepTimer::Run(std::chrono::nanoseconds first, std::chrono::nanoseconds every) {
  using std::chrono::steady_clock;
  auto next = steady_clock::now() + first;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
    lock.unlock();
    sweep_();
    lock.lock();
    // Counted from the end of a sweep, so a slow one never causes a burst.
    next = steady_clock::now() + every;
  }
}

void StartSweepTimer() {
  using namespace std::chrono_literals;
  // Never destroyed: it runs for the life of the process, and a process that
  // exits during start-up must not wait for it.
  static SweepTimer* const timer = new SweepTimer([] { CleanupZombieSeseion(); }, 7200s, 600s);
  (void)timer;
}

}  // namespace quorvel::session
