#include "platform/threads/worker_pool.h"

#include <malloc.h>

#include <exception>
#include <system_error>

#include "platform/base/no_destructor.h"
#include "platform/foundation/system_log.h"

namespace vexari::platform {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  stop();
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: queue tasks may still be running while the process exits.
  static NoDestructor<WorkerPool> pool(Options{64, std::chrono::seconds(30)});
  return *pool;
}

bool WorkerPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  reapLocked();
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && running_ < options_.maxThreads) {
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
      ++running_;
    } catch (const std::system_error& e) {
      threads_.erase(self);
      if (running_ == 0) {
        jobs_.pop_back();  // nobody would ever take it
        lock.unlock();
        SystemLog::write(std::string("cannot start a worker thread: ") + e.what());
        return false;
      }
      // The workers that run will take it in turn.
    }
    return true;
  }
  lock.unlock();
  cv_.notify_one();
  return true;
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = cv_.wait_for(lock, options_.idleTimeout, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for idleTimeout: retire
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      SystemLog::write(std::string("uncaught exception in a worker: ") + e.what());
    } catch (...) {
      SystemLog::write("uncaught exception in a worker");
    }
    job = nullptr;  // what the job held goes before the worker waits again
    lock.lock();
  }
  --running_;
  if (stopping_) return;  // stop() joins them all
  // A thread that has ended keeps its stack until it is joined. A crowd of workers retiring
  // after a busy spell, with no submit to come, would otherwise keep every stack they used
  // (tens of MiB after a few hundred connections): each joins those that retired before it,
  // so one at most waits for the next submit.
  reapLocked();
  retired_.push_back(self);
  // The last worker gone: what the pool's threads freed goes back to the system rather than
  // staying in the allocator's per-thread arenas of a process that is now idle.
  if (running_ == 0) ::malloc_trim(0);
}

void WorkerPool::reapLocked() {
  for (auto it : retired_) {
    it->join();  // it has left its loop and holds nothing
    threads_.erase(it);
  }
  retired_.clear();
}

void WorkerPool::stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t WorkerPool::idleCount() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace vexari::platform
