// Thread contracts that run: a call from the wrong thread or sequence aborts with the
// caller's location; calls from the right one pass.
#include "platform/threads/thread_checks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::platform {
namespace {

#if defined(VEXARI_THREAD_CHECKS) && VEXARI_THREAD_CHECKS

void mainThreadOnly() {
  VEXARI_CHECK_MAIN_THREAD();
}

TEST(ThreadChecksDeathTest, TheMainThreadCheckAbortsElsewhereWithTheCallersLocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mainThreadOnly();  // the test's own thread is the main thread
  EXPECT_DEATH(std::thread(mainThreadOnly).join(),
               "thread_checks_test.cpp:[0-9]+: .*mainThreadOnly.*requires the main thread");
}

TEST(ThreadChecksDeathTest, ASequenceCheckerStaysWithItsQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SequenceChecker checker;
  auto first = DispatchQueue::create("com.vexari.test.first");
  // Several tasks of one queue may run on different worker threads: still one sequence.
  for (int i = 0; i < 20; ++i) first->sync([&] { VEXARI_CHECK_SEQUENCE(checker); });
  EXPECT_DEATH(
      {
        auto second = DispatchQueue::create("com.vexari.test.second");
        second->sync([&] { VEXARI_CHECK_SEQUENCE(checker); });
      },
      "queue \"com.vexari.test.second\".*requires the sequence this object was first used on");
  checker.detach();
  VEXARI_CHECK_SEQUENCE(checker);  // handed over: binds to the main thread now
  DispatchQueue::main()->async([&] { VEXARI_CHECK_SEQUENCE(checker); });
  drainMainQueue();
}

#endif

}  // namespace
}  // namespace vexari::platform
