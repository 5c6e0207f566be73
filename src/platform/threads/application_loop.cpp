#include "platform/threads/application_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>

#include "platform/threads/dispatch_queue.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {
namespace {

std::atomic<bool> gLoopRunning{false};
std::atomic<bool> gQuitRequested{false};
std::atomic<std::size_t> gTasksRun{0};
// What run() answers; kept apart from how the loop waits and wakes.
std::atomic<int> gExitStatus{0};

// The main queue as a GLib source: ready while the queue holds a task; each dispatch runs
// one. A submission from another thread wakes the context (g_main_context_wakeup is
// thread-safe), so a task queued after prepare() looked is not missed.
gboolean queueReady(GSource*) {
  return DispatchQueue::main()->pendingCount() > 0;
}
gboolean queuePrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return queueReady(source);
}
gboolean queueDispatch(GSource*, GSourceFunc, gpointer) {
  if (gLoopRunning && gQuitRequested) return G_SOURCE_CONTINUE;  // the loop ends before the next task
  if (DispatchQueue::main()->runOneTask()) gTasksRun.fetch_add(1, std::memory_order_relaxed);
  return G_SOURCE_CONTINUE;
}
GSourceFuncs gQueueFuncs = {queuePrepare, queueReady, queueDispatch, nullptr, nullptr, nullptr};

gboolean onTerminationSignal(gpointer) {
  gQuitRequested = true;
  return G_SOURCE_CONTINUE;
}

}  // namespace

GMainContext* ApplicationLoop::context() {
  static GMainContext* const ctx = [] {
    GMainContext* c = g_main_context_default();
    GSource* source = g_source_new(&gQueueFuncs, sizeof(GSource));
    g_source_set_name(source, "com.vexari.main-thread");
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_attach(source, c);
    g_source_unref(source);  // the context keeps it for the life of the process
    return c;
  }();
  return ctx;
}

std::size_t drainMainQueue() {
  GMainContext* ctx = ApplicationLoop::context();
  const std::size_t before = gTasksRun.load();
  // Until the main queue is empty: other sources that are ready are served on the way, but a
  // source that is always ready (a window's frame clock) does not keep the drain going.
  do {
    g_main_context_iteration(ctx, FALSE);
  } while (DispatchQueue::main()->pendingCount() > 0);
  return gTasksRun.load() - before;
}

bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  GMainContext* ctx = ApplicationLoop::context();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the context at least every 20 ms, so that conditions set by other threads without
  // a main-queue task are seen too.
  GSource* tick = g_timeout_source_new(20);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, ctx);
  bool met = false;
  for (;;) {
    drainMainQueue();
    if ((met = done())) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_main_context_iteration(ctx, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return met;
}

int ApplicationLoop::run() {
  VEXARI_CHECK_MAIN_THREAD();
  GMainContext* ctx = context();
  gQuitRequested = false;
  gExitStatus = 0;
  gLoopRunning = true;
  // Ahead of every other source: a signal ends the loop before more tasks run.
  const guint onInt = g_unix_signal_add_full(G_PRIORITY_HIGH, SIGINT, onTerminationSignal, nullptr, nullptr);
  const guint onTerm = g_unix_signal_add_full(G_PRIORITY_HIGH, SIGTERM, onTerminationSignal, nullptr, nullptr);
  while (!gQuitRequested) g_main_context_iteration(ctx, TRUE);
  g_source_remove(onInt);
  g_source_remove(onTerm);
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
  g_main_context_wakeup(g_main_context_default());
}

bool ApplicationLoop::isRunning() {
  return gLoopRunning;
}

}  // namespace vexari::platform
