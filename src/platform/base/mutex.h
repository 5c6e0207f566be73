// A mutex whose guarded data the compiler checks. Clang's -Wthread-safety (on in the fuzz build,
// which is built with clang) warns when a member marked VEXARI_GUARDED_BY(mu_) is touched
// without mu_ held, or a function marked VEXARI_REQUIRES(mu_) is called without it. Other
// compilers see plain std::mutex and std::lock_guard. CondVar (below) waits with a Mutex held.
//
//   class Cache {
//     void put(...) VEXARI_EXCLUDES(mu_) { MutexLock lock(mu_); putLocked(...); }
//     void putLocked(...) VEXARI_REQUIRES(mu_);
//     Mutex mu_;
//     std::map<...> entries_ VEXARI_GUARDED_BY(mu_);
//   };
//
// Threads: any; that is the point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VEXARI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXARI_THREAD_ANNOTATION(x)
#endif

#define VEXARI_CAPABILITY(name) VEXARI_THREAD_ANNOTATION(capability(name))
#define VEXARI_SCOPED_CAPABILITY VEXARI_THREAD_ANNOTATION(scoped_lockable)
#define VEXARI_GUARDED_BY(m) VEXARI_THREAD_ANNOTATION(guarded_by(m))
#define VEXARI_REQUIRES(...) VEXARI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEXARI_EXCLUDES(...) VEXARI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VEXARI_ACQUIRE(...) VEXARI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEXARI_RELEASE(...) VEXARI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace vexari::platform {

class VEXARI_CAPABILITY("mutex") Mutex {
 public:
  void lock() VEXARI_ACQUIRE() { mu_.lock(); }
  void unlock() VEXARI_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class VEXARI_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VEXARI_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VEXARI_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable waited on with a Mutex held (std::condition_variable underneath, so no
// cost over it). A wait releases the mutex while it sleeps and holds it again when it returns;
// a predicate runs with it held, so a lambda given one is marked VEXARI_REQUIRES(mu).
//
//   MutexLock lock(mu_);
//   ready_.wait(mu_, [&]() VEXARI_REQUIRES(mu_) { return !queue_.empty(); });
class CondVar {
 public:
  template <class Predicate>
  void wait(Mutex& mu, Predicate ready) VEXARI_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    cv_.wait(held, ready);
    held.release();
  }
  // False when `deadline` passed with `ready` still false.
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Predicate ready) VEXARI_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    const bool result = cv_.wait_until(held, deadline, ready);
    held.release();
    return result;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vexari::platform
