// The application loop: GLib's main loop on the main thread. The main context
// (g_main_context_default(), which GTK also uses) holds the main queue as a source of its own,
// SIGINT and SIGTERM (g_unix_signal_add) while run() runs, and every descriptor the platform
// watches from the main thread (FdWatch: the link channel's listening socket, the network
// watcher's netlink socket); with a display, GTK's sources join them. For tests, deterministic
// ways to turn the same context's crank without run().
//
// Threads: the main context belongs to the main thread. Other threads never iterate it and
// attach nothing to it but through the calls here that say so. The script engine's thread
// has a context of its own (runtime/engine.cpp pushes one), so the engine's own timers never
// land here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

typedef struct _GMainContext GMainContext;

namespace vexari::platform {

// The application loop. run() iterates the main context on the main thread until quit() or
// quitWithStatus() is called or the process receives SIGINT or SIGTERM, then returns the exit
// status: the one given to quitWithStatus() during this run, else 0. The main queue runs one
// task per iteration, so other sources (a window's events, a watched descriptor) are served
// between its tasks, and a quit takes effect after the task running.
// REQUIRES: run() is called on the main thread, and not while it is already running.
class ApplicationLoop {
 public:
  static int run();
  // Ends run() after the iteration that is running (if any). Safe from any thread.
  static void quit();
  // Ends run() as quit() does, and makes it answer `exitStatus` (the last one given wins; a
  // later quit() or signal does not change it). For an application that cannot go on, such
  // as one whose script bundle cannot be loaded. Safe from any thread.
  static void quitWithStatus(int exitStatus);
  static bool isRunning();
  // Wakes the loop to look at the main queue again. Safe from any thread; the main queue
  // calls it for every task it is given.
  static void wake();
  // The main context, with the main queue's source attached. REQUIRES: main thread.
  static GMainContext* context();
};

// Test support (and the application's teardown): iterates the main context on the calling
// thread, without blocking, until the main queue is empty, including tasks that those tasks
// submit; other sources that are ready are served on the way. Returns how many main-queue
// tasks ran.
// REQUIRES: called on the main thread, outside ApplicationLoop::run().
std::size_t drainMainQueue();

// Test support: iterates the main context as sources become ready until `done()` holds or
// `timeout` passes. Returns done()'s last answer.
// REQUIRES: called on the main thread, outside ApplicationLoop::run().
bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vexari::platform
