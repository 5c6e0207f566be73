// WorkerPool: threads that run jobs, growing on demand and shrinking when idle. The one pool
// behind the serial dispatch queues and the embedded HTTP server's connections.
//
// The rule for growth: a job that arrives when no worker is idle starts a new worker, up to
// `maxThreads`; past that it waits in line (first in, first out) for the next free worker. A
// worker with nothing to do for `idleTimeout` retires. stop() lets no new job in, lets the
// workers finish the jobs already queued, and joins every thread.
//
// Threads: every member is safe from any thread; jobs run on the pool's threads. A job may
// submit more jobs. REQUIRES: stop() (and the destructor) is not called from a job of the
// same pool, which would wait for itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexari::platform {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  struct Options {
    std::size_t maxThreads = 64;
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool of the serial dispatch queues: up to 64 threads, never destroyed.
  static WorkerPool& shared();

  // Runs `job` on a worker. False (and `job` dropped) once stop() has begun, or when no
  // thread can be made and none is running to take the job later.
  bool submit(Job job);

  // Finishes the queued jobs and joins every worker. Later submits answer false.
  void stop();

  std::size_t threadCount() const;
  std::size_t idleCount() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void reapLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;                         // every worker that has not been joined
  std::vector<std::list<std::thread>::iterator> retired_;  // workers that ended, to be joined
  std::size_t idle_ = 0;
  std::size_t running_ = 0;  // workers that have not retired
  bool stopping_ = false;
};

}  // namespace vexari::platform
