#include "platform/foundation/dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "platform/base/no_destructor.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/worker_pool.h"

namespace vexari::platform {
namespace {

// Static initialisation runs on the main thread, so this records its id.
const std::thread::id gMainThreadId = std::this_thread::get_id();

thread_local DispatchQueue* tlCurrent = nullptr;

// Sets the thread's current queue for the lifetime of the object.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(DispatchQueue* q) : previous_(tlCurrent) { tlCurrent = q; }
  ~CurrentQueueScope() { tlCurrent = previous_; }

 private:
  DispatchQueue* previous_;
};

void runTask(const DispatchQueue& queue, Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    SystemLog::write("uncaught exception in a task of queue " + queue.label() + ": " + e.what());
  } catch (...) {
    SystemLog::write("uncaught exception in a task of queue " + queue.label());
  }
}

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

void wakeMain() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(mainWakeFd(), &one, sizeof one);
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
volatile std::sig_atomic_t gSignalled = 0;

void onTerminationSignal(int) {
  gSignalled = 1;
  wakeMain();
}

}  // namespace

struct DispatchQueue::Private {
  mutable std::mutex mu;
  std::deque<Task> tasks;
  bool scheduled = false;  // serial queues: a drain job is queued on, or running in, the pool
};

DispatchQueue::DispatchQueue(std::string label, bool isMain)
    : label_(std::move(label)), isMain_(isMain), p_(std::make_unique<Private>()) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), false));
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::main() {
  // Never destroyed: tasks are still submitted to it while the process exits.
  static const NoDestructor<std::shared_ptr<DispatchQueue>> queue(new DispatchQueue("com.vexari.main-thread", true));
  return *queue;
}

DispatchQueue* DispatchQueue::current() {
  return tlCurrent;
}

void DispatchQueue::async(Task task) {
  if (isMain_) {
    {
      std::lock_guard lock(p_->mu);
      p_->tasks.push_back(std::move(task));
    }
    wakeMain();
    return;
  }
  bool schedule = false;
  {
    std::lock_guard lock(p_->mu);
    p_->tasks.push_back(std::move(task));
    schedule = !p_->scheduled;
    p_->scheduled = true;
  }
  if (schedule) {
    WorkerPool::shared().submit([self = shared_from_this()] { self->drain(); });
  }
}

void DispatchQueue::drain() {
  // A batch at a time, then back to the end of the pool's line, so that one busy queue
  // cannot keep a worker from the others.
  constexpr int kBatch = 16;
  CurrentQueueScope scope(this);
  for (int i = 0; i < kBatch; ++i) {
    Task task;
    {
      std::lock_guard lock(p_->mu);
      if (p_->tasks.empty()) {
        p_->scheduled = false;
        return;
      }
      task = std::move(p_->tasks.front());
      p_->tasks.pop_front();
    }
    runTask(*this, task);
  }
  {
    std::lock_guard lock(p_->mu);
    if (p_->tasks.empty()) {
      p_->scheduled = false;
      return;
    }
  }
  WorkerPool::shared().submit([self = shared_from_this()] { self->drain(); });
}

void DispatchQueue::sync(Task task) {
  if (isMain_ && isMainThread()) {
    CurrentQueueScope scope(this);
    runTask(*this, task);
    return;
  }
  std::promise<void> done;
  async([&] {
    runTask(*this, task);
    done.set_value();
  });
  done.get_future().wait();
}

bool DispatchQueue::isCurrent() const {
  if (isMain_) return isMainThread();
  return tlCurrent == this;
}

std::size_t DispatchQueue::pendingCount() const {
  std::lock_guard lock(p_->mu);
  return p_->tasks.size();
}

bool isMainThread() {
  return std::this_thread::get_id() == gMainThreadId;
}

Task DispatchQueue::popTask() {
  std::lock_guard lock(p_->mu);
  if (p_->tasks.empty()) return {};
  Task t = std::move(p_->tasks.front());
  p_->tasks.pop_front();
  return t;
}

std::size_t drainMainQueue() {
  DispatchQueue& q = *DispatchQueue::main();
  CurrentQueueScope scope(&q);
  std::size_t ran = 0;
  while (Task t = q.popTask()) {
    runTask(q, t);
    ++ran;
  }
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
  gLoopRunning = true;

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{};
  mainWakeFd();  // create it before a signal can arrive
  ::sigaction(SIGINT, &action, &oldInt);
  ::sigaction(SIGTERM, &action, &oldTerm);

  {
    CurrentQueueScope scope(&q);
    while (!gQuitRequested && !gSignalled) {
      if (Task t = q.popTask()) {
        runTask(q, t);
        continue;
      }
      waitForWake(-1);
    }
  }

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  gLoopRunning = false;
  return 0;
}

void ApplicationLoop::quit() {
  gQuitRequested = true;
  wakeMain();
}

bool ApplicationLoop::isRunning() {
  return gLoopRunning;
}

}  // namespace vexari::platform
