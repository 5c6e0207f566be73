// A program that loses memory of its own from a task on the main queue, which runs under
// GLib's dispatch like every main-queue task of the app. Run by leak_is_reported.py: the
// leak checker of the sanitizer build, with the suppressions every test runs with, must report
// it and fail the program.
//
//   main_queue_leak none      a main-queue task that frees what it allocates (exit 0)
//   main_queue_leak dispatch  a DispatchQueue::main() task that loses an allocation
//   main_queue_leak idle      a g_idle_add callback on the default main context that does
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"

namespace {

// Kept in a volatile pointer and then dropped, so that no compiler removes the allocation.
int* volatile gLastAllocation = nullptr;

__attribute__((noinline)) void loseMemoryInMainQueueTask() {
  gLastAllocation = new int[64];
  std::memset(gLastAllocation, 1, 64 * sizeof(int));
  gLastAllocation = nullptr;
}

__attribute__((noinline)) void useMemoryInMainQueueTask() {
  gLastAllocation = new int[64];
  delete[] gLastAllocation;
  gLastAllocation = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  bool ran = false;
  if (mode == "none" || mode == "dispatch") {
    vexari::platform::DispatchQueue::main()->async([&ran, leak = mode == "dispatch"] {
      leak ? loseMemoryInMainQueueTask() : useMemoryInMainQueueTask();
      ran = true;
    });
    vexari::platform::drainMainQueue();
  } else if (mode == "idle") {
    g_idle_add(
        [](gpointer data) -> gboolean {
          loseMemoryInMainQueueTask();
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &ran);
    while (!ran) g_main_context_iteration(nullptr, TRUE);
  } else {
    std::fprintf(stderr, "usage: main_queue_leak none|dispatch|idle\n");
    return 2;
  }
  std::printf("task ran: %s\n", ran ? "yes" : "no");
  std::fflush(stdout);  // the leak report ends the program without flushing
  return ran ? 0 : 1;
}
