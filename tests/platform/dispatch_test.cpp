/*
 * Tests the dispatch layer. Queues made by DispatchQueue::create run their tasks one at a time in
 * submission order, and separate queues run side by side. The main queue's tasks run on the main
 * thread only when the test pumps it with drainMainQueue or runMainQueueUntil, or while
 * ApplicationLoop::run is going. ApplicationLoop::run ends with 0 on quit from another thread or
 * on SIGTERM or SIGINT. A task that throws is logged, and its queue carries on.
 */
#include "platform/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vexari::platform {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrder) {
  auto q = DispatchQueue::create("order");
  std::vector<int> seen;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::promise<void> done;
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    q->async([&, i] {
      // inFlight counts the tasks inside their bodies at the same moment. maxInFlight staying at 1
      // shows that no two tasks overlapped.
      const int now = ++inFlight;
      maxInFlight = std::max(maxInFlight.load(), now);
      seen.push_back(i);
      EXPECT_TRUE(q->isCurrent());
      --inFlight;
      // Only the last task signals. Because order holds, every earlier task has finished by the
      // time the wait returns.
      if (i == kTasks - 1) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(maxInFlight.load(), 1);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[i], i);
  // The test thread is not running a task of q, so isCurrent is false here.
  EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, TwoQueuesRunConcurrently) {
  auto a = DispatchQueue::create("a");
  auto b = DispatchQueue::create("b");
  // Each task waits for the other to start: this only finishes if both run at once.
  std::latch bothRunning(2);
  std::promise<void> aDone, bDone;
  a->async([&] { bothRunning.arrive_and_wait(); aDone.set_value(); });
  b->async([&] { bothRunning.arrive_and_wait(); bDone.set_value(); });
  EXPECT_EQ(aDone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(bDone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SerialQueue, StaysAliveWhilePendingAndKeepsItsLabel) {
  std::promise<std::string> label;
  {
    auto q = DispatchQueue::create("com.example.label");
    EXPECT_EQ(q->label(), "com.example.label");
    // DispatchQueue::current(), called inside a task, returns the queue that is running it.
    q->async([&] { label.set_value(DispatchQueue::current()->label()); });
  }  // the last owner let go; the pending task still runs
  // get blocks until the task that outlived q has run.
  EXPECT_EQ(label.get_future().get(), "com.example.label");
}

TEST(SerialQueue, SyncWaitsForTheTask) {
  auto q = DispatchQueue::create("sync");
  int value = 0;
  q->async([&] { value = 1; });
  // Order makes the async set run first, so value is 1 * 10 = 10. Had sync run first, value would
  // be 0 * 10 and then set to 1.
  q->sync([&] { value *= 10; });
  EXPECT_EQ(value, 10);
}

TEST(SerialQueue, AThrowingTaskIsLoggedAndTheQueueGoesOn) {
  testing::LogCapture log;
  auto q = DispatchQueue::create("throws");
  // The queue catches the exception. The sync after it still runs, and the logged line names the
  // queue's label and the exception's message.
  q->async([] { throw std::runtime_error("boom"); });
  int after = 0;
  q->sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(log.waitFor("uncaught exception in a task of queue throws: boom"));
}

TEST(MainQueue, RunsTasksInOrderOnTheMainThread) {
  ASSERT_TRUE(isMainThread());
  std::vector<int> order;
  std::vector<bool> onMain;
  auto worker = DispatchQueue::create("feeder");
  // The worker posts to main while the main thread is blocked in sync. None of the main tasks run
  // until drainMainQueue is called.
  worker->sync([&] {
    EXPECT_FALSE(isMainThread());
    for (int i = 0; i < 100; ++i) {
      DispatchQueue::main()->async([&, i] {
        order.push_back(i);
        onMain.push_back(isMainThread() && DispatchQueue::main()->isCurrent());
        if (i == 0) DispatchQueue::main()->async([&] { order.push_back(100); });  // queued behind 1..99
      });
    }
  });
  // Draining also runs tasks queued during the drain and returns how many it ran: 100 posted plus
  // 1 queued by task 0 makes 101.
  EXPECT_EQ(drainMainQueue(), 101u);
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  for (bool b : onMain) EXPECT_TRUE(b);
  EXPECT_EQ(drainMainQueue(), 0u);
}

TEST(MainQueue, SyncFromAnotherThreadRunsOnMain) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> finished{false};
  std::thread t([&] {
    // This blocks t until the main thread runs the task. Without runMainQueueUntil pumping the
    // main queue, t would never finish.
    DispatchQueue::main()->sync([&] { ranOnMain = isMainThread(); });
    finished = true;
  });
  EXPECT_TRUE(runMainQueueUntil([&] { return finished.load(); }));
  t.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(ApplicationLoop, QuitFromAnotherThreadEndsRunWithZero) {
  std::vector<int> ran;
  DispatchQueue::main()->async([&] { ran.push_back(1); });
  DispatchQueue::main()->async([&] {
    ran.push_back(2);
    EXPECT_TRUE(ApplicationLoop::isRunning());
    // quit is called from another queue's thread, not the main one. That queue is dropped at once,
    // but its pending task still runs.
    DispatchQueue::create("quitter")->async([] { ApplicationLoop::quit(); });
  });
  EXPECT_EQ(ApplicationLoop::run(), 0);
  EXPECT_FALSE(ApplicationLoop::isRunning());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ApplicationLoop, SigtermAndSigintEndRunWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    // The signal is raised from a main-queue task, so it arrives while run is going. run returns 0
    // each time and can be entered again for the next signal.
    DispatchQueue::main()->async([sig] { ::kill(::getpid(), sig); });
    EXPECT_EQ(ApplicationLoop::run(), 0) << "signal " << sig;
  }
}

}  // namespace
}  // namespace vexari::platform
