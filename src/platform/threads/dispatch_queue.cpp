#include "platform/threads/dispatch_queue.h"

#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "platform/base/no_destructor.h"
#include "platform/foundation/system_log.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/worker_pool.h"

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
    ApplicationLoop::wake();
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

bool DispatchQueue::runOneTask() {
  Task task;
  {
    std::lock_guard lock(p_->mu);
    if (p_->tasks.empty()) return false;
    task = std::move(p_->tasks.front());
    p_->tasks.pop_front();
  }
  CurrentQueueScope scope(this);
  runTask(*this, task);
  return true;
}

}  // namespace vexari::platform
