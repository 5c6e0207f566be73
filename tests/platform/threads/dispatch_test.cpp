#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"
#include "platform/threads/fd_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vexari::platform {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrder) {
  auto q = DispatchQueue::create("order");
  // Shared with the tasks, which may outlive a test that gave up waiting for them.
  struct Seen {
    std::vector<int> order;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<bool> offQueue{false};
    std::promise<void> done;
  };
  auto seen = std::make_shared<Seen>();
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    q->async([seen, q = q.get(), i] {
      const int now = ++seen->inFlight;
      seen->maxInFlight = std::max(seen->maxInFlight.load(), now);
      seen->order.push_back(i);
      if (!q->isCurrent()) seen->offQueue = true;
      --seen->inFlight;
      if (i == kTasks - 1) seen->done.set_value();
    });
  }
  ASSERT_EQ(seen->done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen->maxInFlight.load(), 1);
  EXPECT_FALSE(seen->offQueue);
  ASSERT_EQ(seen->order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen->order[i], i);
  EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, TwoQueuesRunConcurrently) {
  auto a = DispatchQueue::create("a");
  auto b = DispatchQueue::create("b");
  // Each task waits (10 s at most) for the other to start: both meet only if they run at once.
  auto meet = std::make_shared<testing::Rendezvous>(2);
  auto aMet = std::make_shared<std::promise<bool>>();
  auto bMet = std::make_shared<std::promise<bool>>();
  a->async([meet, aMet] { aMet->set_value(meet->arrive()); });
  b->async([meet, bMet] { bMet->set_value(meet->arrive()); });
  for (auto* met : {aMet.get(), bMet.get()}) {
    auto answer = met->get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }
}

TEST(SerialQueue, StaysAliveWhilePendingAndKeepsItsLabel) {
  auto label = std::make_shared<std::promise<std::string>>();
  auto future = label->get_future();
  {
    auto q = DispatchQueue::create("com.example.label");
    EXPECT_EQ(q->label(), "com.example.label");
    q->async([label] { label->set_value(DispatchQueue::current()->label()); });
  }  // the last owner let go; the pending task still runs
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "com.example.label");
}

TEST(SerialQueue, SyncWaitsForTheTask) {
  auto q = DispatchQueue::create("sync");
  int value = 0;
  q->async([&] { value = 1; });
  q->sync([&] { value *= 10; });
  EXPECT_EQ(value, 10);
}

TEST(SerialQueue, AThrowingTaskIsLoggedAndTheQueueGoesOn) {
  testing::LogCapture log;
  auto q = DispatchQueue::create("throws");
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
    DispatchQueue::create("quitter")->async([] { ApplicationLoop::quit(); });
  });
  EXPECT_EQ(ApplicationLoop::run(), 0);
  EXPECT_FALSE(ApplicationLoop::isRunning());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ApplicationLoop, QuitWithStatusEndsRunWithThatStatusForThatRunOnly) {
  // A later plain quit in the same run keeps the status; the next run starts from 0 again.
  DispatchQueue::main()->async([] {
    DispatchQueue::create("failing")->async([] {
      ApplicationLoop::quitWithStatus(3);
      ApplicationLoop::quit();
    });
  });
  EXPECT_EQ(ApplicationLoop::run(), 3);
  DispatchQueue::main()->async([] { ApplicationLoop::quit(); });
  EXPECT_EQ(ApplicationLoop::run(), 0);
}

TEST(ApplicationLoop, SigtermAndSigintEndRunWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    DispatchQueue::main()->async([sig] { ::kill(::getpid(), sig); });
    EXPECT_EQ(ApplicationLoop::run(), 0) << "signal " << sig;
  }
}

}  // namespace
}  // namespace vexari::platform

namespace vexari::platform {
namespace {

TEST(FdWatch, RunsOnTheMainThreadWhileReadableAndPausesWhenAsked) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int calls = 0;
  bool onMain = true;
  {
    FdWatch watch(fds[0], [&] {
      ++calls;
      onMain = onMain && isMainThread();
      char c;
      if (::read(fds[0], &c, 1) == 1 && c == 'p') watch.pauseFor(std::chrono::milliseconds(300));
    });
    drainMainQueue();
    EXPECT_EQ(calls, 0);  // nothing to read
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    EXPECT_TRUE(runMainQueueUntil([&] { return calls == 2; }));
    // Paused after 'p': what follows waits until the pause is over. The pause is counted from
    // the main loop's pass that handled 'p', which begins after this write (the loop runs on
    // this thread), so 'x' comes 300 ms after the write at the earliest, however slow the
    // machine; the one millisecond is the loop's clock, which counts whole microseconds.
    const auto written = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(fds[1], "px", 2), 2);
    EXPECT_TRUE(runMainQueueUntil([&] { return calls == 3; }));
    EXPECT_TRUE(runMainQueueUntil([&] { return calls == 4; }));
    EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(299));
  }
  // Gone with the watch: a readable descriptor calls nobody.
  ASSERT_EQ(::write(fds[1], "z", 1), 1);
  drainMainQueue();
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(onMain);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vexari::platform
