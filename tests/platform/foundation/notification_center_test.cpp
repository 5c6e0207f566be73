// The notification centre: delivery by name and sender, observers changing under posts;
// removal waits for a post in flight elsewhere but not for its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

TEST(NotificationCenter, DeliversByNameAndSenderOnThePostingThread) {
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<std::string> fromAny;
  std::thread::id handlerThread;
  center.addObserver("changed", nullptr, [&](const Notification& n) {
    fromAny.push_back(n.userInfo.value("k", ""));
    handlerThread = std::this_thread::get_id();
  });
  center.addObserver("changed", &a, [&](const Notification&) { ++a; });
  const auto token = center.addObserver("changed", &b, [&](const Notification&) { ++b; });

  center.post("changed", &a, {{"k", "1"}});
  center.post("changed", &b, {{"k", "2"}});
  center.post("other", &a);
  center.removeObserver(token);
  center.post("changed", &b, {{"k", "3"}});

  EXPECT_EQ(fromAny, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(NotificationCenter, ObserversMayChangeWhileOtherThreadsPost) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) center.post("tick");
  });
  for (int i = 0; i < 500; ++i) {
    auto t = center.addObserver("tick", nullptr, [&](const Notification&) { ++calls; });
    if (i % 2 == 0) center.removeObserver(t);
  }
  EXPECT_TRUE(testing::eventually([&] { return calls.load() > 1000; }));
  stop = true;
  poster.join();
}

TEST(NotificationCenter, RemovalWaitsForAPostInFlightOnAnotherThread) {
  NotificationCenter center;
  Gate entered, removing, removalReturned;
  std::atomic<bool> removerSeen{false}, removedWhileRunning{false};
  std::atomic<int> calls{0};
  const auto token = center.addObserver("busy", nullptr, [&](const Notification&) {
    ++calls;
    entered.open();
    // The window opens only once the remover is about to call removeObserver, so a slow start
    // of its thread cannot let a removal that does not wait pass unseen; then it waits (a
    // second at most) to see whether removal returns while this call still runs.
    removerSeen = removing.wait(20s);
    if (removalReturned.wait(1s)) removedWhileRunning = true;
  });
  std::thread poster([&] { center.post("busy"); });
  ASSERT_TRUE(entered.wait(20s));
  std::thread remover([&] {
    removing.open();
    center.removeObserver(token);
    removalReturned.open();
  });
  poster.join();
  remover.join();
  EXPECT_TRUE(removerSeen) << "the remover did not start while the handler ran";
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
  testing::finishesWithin20s([&] { center.post("once"); }, "a post whose handler removes observers");
  testing::finishesWithin20s([&] { center.post("once"); }, "a later post");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "third"}));
}

}  // namespace
}  // namespace vexari::platform
