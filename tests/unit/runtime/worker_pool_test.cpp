// The elastic worker pool.
#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until it opens.
class Gate {
 public:
  // Notifies while holding the mutex: a waiter needs that mutex to return, so cv_ is no longer in
  // use here when a test destroys its local gate right after WaitOpen. A gate never closes again.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate lets a task through at once if the gate opened before it arrived, and sends it
    // back to waiting after a spurious wakeup.
    cv_.wait(lock, [this] { return open_; });
  }
  // True if the gate opened within `timeout`.
  bool WaitOpen(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `condition` for up to `timeout` (generous: the machine is shared).
template <class F>
bool Eventually(F condition, std::chrono::milliseconds timeout = 20s) {
  // The condition is tested before the deadline, so it is tried at least once even with a timeout
  // of zero.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WorkerPool, TasksBlockedForGoodNeverStopAFurtherTask) {
  WorkerPool pool;
  Gate blockers;
  std::atomic<int> blocked{0};
  // Like sessions waiting on locks that only a later request can release.
  for (int i = 0; i < 8; ++i) {
    pool.Post([&] {
      ++blocked;
      blockers.Pass();
    });
  }
  Gate released;
  pool.Post([&] { released.Open(); });
  EXPECT_TRUE(released.WaitOpen(30s)) << "a further task never ran while others were blocked";
  EXPECT_TRUE(Eventually([&] { return blocked.load() == 8; }));
  // Eight threads sit in Pass() and one more ran the further task, hence at least nine.
  EXPECT_GE(pool.Threads(), 9u);
  blockers.Open();
}

TEST(WorkerPool, RunsEveryTaskPostedFromManyThreads) {
  // Declared outside the block so that it outlives the pool and the tasks that hold a reference to
  // it.
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) pool.Post([&] { ++done; });
      });
    }
    for (auto& t : posters) t.join();
    // Four posters with 250 tasks each make 1000. The check after the block repeats the count once
    // the pool is gone, which would show a task that ran twice.
    EXPECT_TRUE(Eventually([&] { return done.load() == 1000; }));
  }
  EXPECT_EQ(done.load(), 1000);
}

TEST(WorkerPool, ReusesAnIdleThread) {
  WorkerPool pool(30s);
  for (int i = 0; i < 5; ++i) {
    Gate ran;
    pool.Post([&] { ran.Open(); });
    ASSERT_TRUE(ran.WaitOpen(30s));
    // The gate opens inside the task, before its thread is idle again. Posting the next task in
    // that gap could start a second thread and make the final count 2.
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPool, IdleThreadsRetireAndNewOnesStartAfterwards) {
  // The short idle time lets the count reach zero quickly, so the second task has no thread left
  // to reuse and needs a new one.
  WorkerPool pool(50ms);
  Gate first;
  pool.Post([&] { first.Open(); });
  ASSERT_TRUE(first.WaitOpen(30s));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; })) << "idle thread did not retire";

  Gate second;
  pool.Post([&] { second.Open(); });
  EXPECT_TRUE(second.WaitOpen(30s)) << "no thread for a task after the pool shrank to none";
}

// The block ends right after posting 20 tasks of 5 ms each, without waiting for them, so a count
// of 20 shows that the destructor did the waiting.
TEST(WorkerPool, DestructorFinishesQueuedAndRunningTasks) {
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 20; ++i) {
      pool.Post([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

// An exception that leaves a thread's function ends the whole process, so the second task can run
// only if the pool catches what the first one throws.
TEST(WorkerPool, AThrowingTaskDoesNotTakeThePoolDown) {
  WorkerPool pool;
  pool.Post([] { throw std::runtime_error("boom"); });
  Gate ran;
  pool.Post([&] { ran.Open(); });
  EXPECT_TRUE(ran.WaitOpen(30s));
}

}  // namespace
}  // namespace quorvel::runtime
