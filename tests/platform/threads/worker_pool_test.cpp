// The worker pool: one rule for growth, a line past the cap, idle workers retiring, and a
// stop that finishes what is queued and joins every thread.
#include "platform/threads/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vexari::platform {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

TEST(WorkerPool, GrowsWhileEveryWorkerIsBusyUpToItsCapThenQueues) {
  WorkerPool pool({.maxThreads = 3, .idleTimeout = 10s});
  Gate release;
  auto started = std::make_shared<testing::Rendezvous>(4);  // three workers and this thread
  std::mutex mu;
  std::set<std::thread::id> workers;
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&, started, i] {
      {
        std::lock_guard lock(mu);
        workers.insert(std::this_thread::get_id());
      }
      if (i < 3) started->arrive();
      release.wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(started->arrive()) << "three jobs must run at once on three threads";
  EXPECT_EQ(pool.threadCount(), 3u);  // the other two wait in line, no fourth thread
  release.open();
  ASSERT_TRUE(testing::eventually([&] { return finished == 5; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(workers.size(), 3u);
}

TEST(WorkerPool, IdleWorkersRetireAndANewJobStartsOneAgain) {
  WorkerPool pool({.maxThreads = 4, .idleTimeout = 50ms});
  Gate ran;
  ASSERT_TRUE(pool.submit([&] { ran.open(); }));
  ASSERT_TRUE(ran.wait());
  EXPECT_TRUE(testing::eventually([&] { return pool.threadCount() == 0; }));
  Gate again;
  ASSERT_TRUE(pool.submit([&] { again.open(); }));
  EXPECT_TRUE(again.wait());
}

TEST(WorkerPool, StopRunsWhatIsQueuedJoinsEveryThreadAndRefusesMore) {
  WorkerPool pool({.maxThreads = 1, .idleTimeout = 10s});
  Gate release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    release.wait();
    ++ran;
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
  std::thread opener([&] { release.open(); });
  pool.stop();  // returns only once every worker has ended
  opener.join();
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(WorkerPool, AJobThatThrowsIsLoggedAndTheWorkerGoesOn) {
  testing::LogCapture log;
  WorkerPool pool({.maxThreads = 1, .idleTimeout = 10s});
  Gate after;
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.submit([&] { after.open(); }));
  EXPECT_TRUE(after.wait());
  EXPECT_TRUE(log.waitFor("uncaught exception in a worker: boom"));
}

}  // namespace
}  // namespace vexari::platform
