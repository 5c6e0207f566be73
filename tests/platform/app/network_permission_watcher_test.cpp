// The network watcher across threads: overlapping checks keep the newest state, and without
// descriptors it checks once and still stops.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "platform/app/network_permission_watcher.h"
#include "platform/foundation/notification_center.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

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
  {
    testing::NetworkAccessOverride network([&] {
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
  }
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
    std::atomic<int> posted{0};
    NotificationCenter& center = NotificationCenter::defaultCenter();
    const auto token = center.addObserver(NetworkPermissionWatcher::kStateChangedNotification, nullptr,
                                          [&](const Notification&) { ++posted; });
    watcher.start();
    ::setrlimit(RLIMIT_NOFILE, &old);
    // The check it still makes runs from the main queue, like the first check of a start that
    // could follow changes.
    drainMainQueue();
    const int checks = posted.load();
    testing::finishesWithin20s([&] { watcher.stop(); }, "stop() after a failed start");
    center.removeObserver(token);
    const bool logged = log.waitFor(
        "network watcher cannot follow interface changes (netlink: Too many open files); it checks once", 0ms);
    std::fprintf(stderr, "logged=%d running=%d checks=%d\n", logged, watcher.isRunning(), checks);
    ::_exit(logged && !watcher.isRunning() && checks == 1 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexari::platform
