/*
 * Gives each calling context an identity pointer for sequence checks, and reports a failed check
 * with its location, thread id and queue label before aborting.
 */
#include "platform/threads/thread_checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/threads/dispatch_queue.h"

namespace vexari::platform::detail {
namespace {
// Only its address matters: each thread has its own copy, so the address identifies a thread that
// is neither the main thread nor running a queue task.
thread_local const char tlThreadIdentity = 0;
}  // namespace

const void* currentSequence() {
  if (isMainThread()) return DispatchQueue::main().get();
  if (const DispatchQueue* queue = DispatchQueue::current()) return queue;
  return &tlThreadIdentity;
}

void threadCheckFailed(const char* required, const CallerLocation& where) {
  const DispatchQueue* queue = DispatchQueue::current();
  std::fprintf(stderr, "%s:%u: %s: called on thread %ld%s%s%s, which breaks its contract: it requires %s\n", where.file,
               where.line, where.function, static_cast<long>(::gettid()), queue ? " (queue \"" : "",
               queue ? queue->label().c_str() : "", queue ? "\")" : "", required);
  std::fflush(stderr);
  std::abort();
}

void checkMainThread(const CallerLocation& where) {
  if (!isMainThread()) threadCheckFailed("the main thread", where);
}

}  // namespace vexari::platform::detail
