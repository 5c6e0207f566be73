// Thread contracts that run: checks that a caller is on the thread or sequence its class's
// comment names. A failed check writes the caller's location and what was required to
// stderr and aborts the process: calling from the wrong thread is a fault of the calling
// code, found by any run that takes that path, never an input to recover from.
//
// The checks run in debug and sanitizer builds (VEXARI_THREAD_CHECKS is defined there by the
// build) and compile to nothing in release builds.
//
//   void UIWindow::makeKeyAndVisible() {
//     VEXARI_CHECK_MAIN_THREAD();
//     ...
//   }
//
//   class Cache {
//     void put(...) { VEXARI_CHECK_SEQUENCE(sequence_); ... }
//     SequenceChecker sequence_;  // bound to the first sequence that checks it
//   };
//
// A sequence is a serial DispatchQueue (whichever worker thread runs its task), the main
// thread, or else the calling thread itself (the script engine's thread, a server's thread).
//
// Threads: any.
#pragma once

#include <atomic>

namespace vexari::platform {

// Where a check was called from. std::source_location is not available to every compiler
// the project builds with (the fuzz build's clang), so the builtins both compilers have fill it.
struct CallerLocation {
  const char* file;
  unsigned line;
  const char* function;
  static constexpr CallerLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

namespace detail {
// The calling sequence's identity: its serial queue, the main queue on the main thread, or
// the calling thread.
const void* currentSequence();
[[noreturn]] void threadCheckFailed(const char* required, const CallerLocation& where);
void checkMainThread(const CallerLocation& where);
}  // namespace detail

#if defined(VEXARI_THREAD_CHECKS) && VEXARI_THREAD_CHECKS

// Binds to the first sequence that checks it; every later check must come from that one.
class SequenceChecker {
 public:
  void check(const CallerLocation& where = CallerLocation::current()) const {
    const void* here = detail::currentSequence();
    const void* expected = nullptr;
    if (!owner_.compare_exchange_strong(expected, here, std::memory_order_acq_rel) && expected != here) {
      detail::threadCheckFailed("the sequence this object was first used on", where);
    }
  }
  // Lets the next check bind anew (an object handed over to another sequence for good).
  void detach() { owner_.store(nullptr, std::memory_order_release); }

 private:
  mutable std::atomic<const void*> owner_{nullptr};
};

#define VEXARI_CHECK_MAIN_THREAD() \
  ::vexari::platform::detail::checkMainThread(::vexari::platform::CallerLocation::current())
#define VEXARI_CHECK_SEQUENCE(checker) (checker).check(::vexari::platform::CallerLocation::current())

#else

class SequenceChecker {
 public:
  void check() const {}
  void detach() {}
};

#define VEXARI_CHECK_MAIN_THREAD() ((void)0)
#define VEXARI_CHECK_SEQUENCE(checker) ((void)(checker))

#endif

}  // namespace vexari::platform
