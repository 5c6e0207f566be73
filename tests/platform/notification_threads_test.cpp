// Notification centre and network watcher across threads: removal waits for a post in
// flight elsewhere but not for its own thread, and overlapping checks keep the newest state.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "platform/network_permission_watcher.h"
#include "platform/notification_center.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

// Runs `body` on another thread; a body still running after 20 s ends the test program (a
// deadlock would otherwise last until the suite's own time-out).
void finishesWithin20s(const std::function<void()>& body, const char* what) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within 20 s (deadlock)\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

TEST(NotificationCenter, RemovalWaitsForAPostInFlightOnAnotherThread) {
  NotificationCenter center;
  Gate entered, removalReturned;
  std::atomic<bool> removedWhileRunning{false};
  std::atomic<int> calls{0};
  const auto token = center.addObserver("busy", nullptr, [&](const Notification&) {
    ++calls;
    entered.open();
    // Waits (a second at most) to see whether removal returns while this call still runs.
    if (removalReturned.wait(1s)) removedWhileRunning = true;
  });
  std::thread poster([&] { center.post("busy"); });
  ASSERT_TRUE(entered.wait(10s));
  std::thread remover([&] {
    center.removeObserver(token);
    removalReturned.open();
  });
  poster.join();
  remover.join();
  EXPECT_FALSE(removedWhileRunning) << "removeObserver returned while the handler was still running";
  center.post("busy");
  EXPECT_EQ(calls.load(), 1);  // never called after removal
}

TEST(NotificationCenter, AHandlerMayRemoveObserversOfItsOwnPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  NotificationCenter::ObserverToken first = 0, second = 0;
  first = center.addObserver("once", nullptr, [&](const Notification&) {
    calls.push_back("first");
    center.removeObserver(first);   // itself, while it runs on this thread
    center.removeObserver(second);  // one that this post has not reached yet
  });
  second = center.addObserver("once", nullptr, [&](const Notification&) { calls.push_back("second"); });
  center.addObserver("once", nullptr, [&](const Notification&) { calls.push_back("third"); });
  finishesWithin20s([&] { center.post("once"); }, "a post whose handler removes observers");
  finishesWithin20s([&] { center.post("once"); }, "a later post");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "third"}));
}

TEST(NetworkWatcher, OverlappingChecksKeepTheStateOfTheOneThatBeganLast) {
  auto& watcher = NetworkPermissionWatcher::shared();
  NotificationCenter& center = NotificationCenter::defaultCenter();
  std::mutex mu;
  std::vector<int> posted;
  const auto token =
      center.addObserver(NetworkPermissionWatcher::kStateChangedNotification, nullptr, [&](const Notification& n) {
        std::lock_guard lock(mu);
        posted.push_back(n.userInfo.value("state", -1));
      });
  // The first check sees "restricted" but is slow to report; a second one begins after it,
  // sees "accessible" and reports at once.
  Gate firstProbing, secondDone;
  std::atomic<int> probes{0};
  watcher.setProbe([&] {
    if (++probes == 1) {
      firstProbing.open();
      secondDone.wait(10s);
      return NetworkAccessState::Restricted;
    }
    return NetworkAccessState::Accessible;
  });
  std::thread slow([&] { watcher.recheck(); });
  ASSERT_TRUE(firstProbing.wait(10s));
  watcher.recheck();
  secondDone.open();
  slow.join();
  watcher.setProbe(nullptr);
  center.removeObserver(token);

  EXPECT_EQ(watcher.currentState(), NetworkAccessState::Accessible);
  std::lock_guard lock(mu);
  EXPECT_EQ(posted, std::vector<int>{2});  // the stale result was dropped, not published last
}

TEST(NetworkWatcher, WithoutDescriptorsItChecksOnceAndStillStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    testing::LogCapture log;
    auto& watcher = NetworkPermissionWatcher::shared();
    DispatchQueue::main()->async([] {});  // the main queue is running long before, as in the app
    drainMainQueue();
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &none);
    watcher.start();
    ::setrlimit(RLIMIT_NOFILE, &old);
    finishesWithin20s([&] { watcher.stop(); }, "stop() after a failed start");
    const bool logged = log.waitFor(
        "network watcher cannot follow interface changes (eventfd: Too many open files); it checks once", 0ms);
    std::fprintf(stderr, "logged=%d running=%d\n", logged, watcher.isRunning());
    ::_exit(logged && !watcher.isRunning() ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexari::platform
