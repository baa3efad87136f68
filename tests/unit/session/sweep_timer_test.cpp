// The timer that runs the sweep: it repeats, and stopping it neither waits
// out a long pause nor leaves a sweep running afterwards.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;

class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int atLeast) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return count_ >= atLeast; });
  }
  int Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(SweepTimerTest, SweepsRepeatedlyUntilStopped) {
  Counter sweeps;
  {
    SweepTimer timer([&] { sweeps.Add(); }, 5ms, 5ms);
    ASSERT_TRUE(sweeps.WaitFor(3)) << "the sweep did not repeat";
  }
  // Destruction has joined the thread: no sweep can start any more.
  int afterStop = sweeps.Get();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sweeps.Get(), afterStop);
}

TEST(SweepTimerTest, FirstSweepWaitsAndStoppingDoesNotWaitOutThePause) {
  Counter sweeps;
  { SweepTimer timer([&] { sweeps.Add(); }, 2h, 10min); }
  EXPECT_EQ(sweeps.Get(), 0);
}

}  // namespace
}  // namespace quorvel::session
