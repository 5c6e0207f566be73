#include "platform/foundation/application_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/dispatch_queue.h"
#include "platform/foundation/system_log.h"

namespace vexari::platform {
namespace {

// Wakes the main thread: main-queue submissions, quit() and the signal handler all write to
// this eventfd, and the loop polls it. Writing to an eventfd is async-signal-safe.
int mainWakeFd() {
  static const int fd = [] {
    int f = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (f < 0) {
      SystemLog::write("cannot create the main loop's eventfd; the application cannot run");
      std::abort();
    }
    return f;
  }();
  return fd;
}

void clearWake() {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(mainWakeFd(), &value, sizeof value);
}

// Waits until the main thread is woken or `timeoutMs` passes (-1: no limit).
void waitForWake(int timeoutMs) {
  pollfd pfd{mainWakeFd(), POLLIN, 0};
  while (::poll(&pfd, 1, timeoutMs) < 0 && errno == EINTR) {
  }
  clearWake();
}

std::atomic<bool> gLoopRunning{false};
std::atomic<bool> gQuitRequested{false};
// What run() answers; kept apart from how the loop waits and wakes.
std::atomic<int> gExitStatus{0};
volatile std::sig_atomic_t gSignalled = 0;

void onTerminationSignal(int) {
  gSignalled = 1;
  ApplicationLoop::wake();
}

}  // namespace

std::size_t drainMainQueue() {
  DispatchQueue& q = *DispatchQueue::main();
  std::size_t ran = 0;
  while (q.runOneTask()) ++ran;
  return ran;
}

bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drainMainQueue();
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    // Wake for main-queue work, or at least every 20 ms so that conditions set by other
    // threads without a main-queue task are seen too.
    waitForWake(static_cast<int>(std::min<long long>(left.count(), 20)));
  }
}

int ApplicationLoop::run() {
  DispatchQueue& q = *DispatchQueue::main();
  gQuitRequested = false;
  gSignalled = 0;
  gExitStatus = 0;
  gLoopRunning = true;

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{};
  mainWakeFd();  // create it before a signal can arrive
  ::sigaction(SIGINT, &action, &oldInt);
  ::sigaction(SIGTERM, &action, &oldTerm);

  while (!gQuitRequested && !gSignalled) {
    if (q.runOneTask()) continue;
    waitForWake(-1);
  }

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  gLoopRunning = false;
  return gExitStatus.exchange(0);
}

void ApplicationLoop::quit() {
  gQuitRequested = true;
  wake();
}

void ApplicationLoop::quitWithStatus(int exitStatus) {
  gExitStatus = exitStatus;
  quit();
}

void ApplicationLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(mainWakeFd(), &one, sizeof one);
}

bool ApplicationLoop::isRunning() {
  return gLoopRunning;
}

}  // namespace vexari::platform
