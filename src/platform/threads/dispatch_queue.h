// Dispatch queues: the main queue, labelled serial queues, once-tokens.
//
// Threads: the main queue's tasks run only on the main thread (the thread that ran static
// initialisation), from the main context's iterations: ApplicationLoop::run() or a test's
// drainMainQueue() (application_loop.h).
// Serial queues run their tasks on threads of a shared, growing worker pool; a queue never
// runs two of its tasks at once and runs them in submission order. Every member here is
// safe to call from any thread unless a REQUIRES line says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vexari::platform {

using Task = std::function<void()>;

// A once-token: `static OnceToken token; std::call_once(token, [] { ... });`
using OnceToken = std::once_flag;

// A serial queue with a label. Tasks submitted with async() run one at a time, in the order
// they were submitted. Tasks of different queues run concurrently. A queue stays alive while
// it has tasks pending, even if its last owner lets go of it.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  // A new serial queue backed by the worker pool.
  static std::shared_ptr<DispatchQueue> create(std::string label);

  // The main queue, drained by the application loop on the main thread. Its label is
  // "com.vexari.main-thread".
  static const std::shared_ptr<DispatchQueue>& main();

  // The queue whose task is running on the calling thread, or nullptr.
  static DispatchQueue* current();

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;
  ~DispatchQueue();

  const std::string& label() const { return label_; }
  bool isMain() const { return isMain_; }

  // Runs `task` later on this queue.
  void async(Task task);

  // Runs `task` on this queue and waits for it to finish. On the main queue called from the
  // main thread, the task runs at once on the caller.
  // REQUIRES: not called from a task of this same queue (other than the main queue case
  // above), which would wait for itself.
  void sync(Task task);

  // True when the calling thread is running one of this queue's tasks (for the main queue:
  // when the caller is the main thread).
  bool isCurrent() const;

  // Number of tasks submitted but not yet started.
  std::size_t pendingCount() const;

  // Main queue: runs the next task on the calling thread; false when none is pending. Only
  // the application loop's source calls it (application_loop.cpp).
  // REQUIRES: the main queue, on the main thread.
  bool runOneTask();

 private:
  struct Private;
  DispatchQueue(std::string label, bool isMain);
  void drain();  // worker pool: runs a batch of tasks, reschedules if needed

  const std::string label_;
  const bool isMain_;
  std::unique_ptr<Private> p_;
};

// True on the main thread.
bool isMainThread();

}  // namespace vexari::platform
