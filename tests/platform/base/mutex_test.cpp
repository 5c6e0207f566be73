// CondVar: a wait gives the mutex up while it sleeps and holds it again when it returns, and a
// timed wait tells a deadline that passed from a predicate that became true.
#include "platform/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vexari::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Flag {
  Mutex mu;
  CondVar changed;
  int value VEXARI_GUARDED_BY(mu) = 0;
};

TEST(CondVar, AWaiterSeesAChangeMadeUnderTheMutexAndHoldsItOnWaking) {
  Flag flag;
  std::thread setter([&] {
    MutexLock lock(flag.mu);  // only possible while the waiter sleeps
    flag.value = 1;
    flag.changed.notifyAll();
  });
  {
    MutexLock lock(flag.mu);
    flag.changed.wait(flag.mu, [&]() VEXARI_REQUIRES(flag.mu) { return flag.value == 1; });
    flag.value = 2;  // still held: the setter cannot have overwritten it
  }
  setter.join();
  MutexLock lock(flag.mu);
  EXPECT_EQ(flag.value, 2);
}

TEST(CondVar, ATimedWaitAnswersWhetherItsPredicateBecameTrue) {
  Flag flag;
  {
    MutexLock lock(flag.mu);
    EXPECT_FALSE(flag.changed.waitUntil(flag.mu, Clock::now() + std::chrono::milliseconds(20),
                                        [&]() VEXARI_REQUIRES(flag.mu) { return flag.value != 0; }));
  }
  std::thread setter([&] {
    MutexLock lock(flag.mu);
    flag.value = 7;
    flag.changed.notifyOne();
  });
  {
    MutexLock lock(flag.mu);
    EXPECT_TRUE(flag.changed.waitUntil(flag.mu, Clock::now() + std::chrono::seconds(30),
                                       [&]() VEXARI_REQUIRES(flag.mu) { return flag.value == 7; }));
  }
  setter.join();
}

}  // namespace
}  // namespace vexari::platform
