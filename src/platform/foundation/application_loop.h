// The application loop: drains the main queue on the main thread until it is told to quit or
// the process receives SIGINT or SIGTERM; and, for tests, deterministic ways to run the main
// queue's tasks without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vexari::platform {

// The application loop. run() drains the main queue on the main thread until quit() or
// quitWithStatus() is called or the process receives SIGINT or SIGTERM, then returns the exit
// status: the one given to quitWithStatus() during this run, else 0.
// REQUIRES: run() is called on the main thread, and not while it is already running.
class ApplicationLoop {
 public:
  static int run();
  // Ends run() after the task that is running (if any). Safe from any thread.
  static void quit();
  // Ends run() as quit() does, and makes it answer `exitStatus` (the last one given wins; a
  // later quit() or signal does not change it). For an application that cannot go on, such
  // as one whose script bundle cannot be loaded. Safe from any thread.
  static void quitWithStatus(int exitStatus);
  static bool isRunning();
  // Wakes the loop to look at the main queue again. Safe from any thread and from a signal
  // handler; the main queue calls it for every task it is given.
  static void wake();
};

// Test support: runs main-queue tasks on the calling thread until the queue is empty,
// including tasks that those tasks submit. Returns how many ran.
// REQUIRES: called on the main thread, outside ApplicationLoop::run().
std::size_t drainMainQueue();

// Test support: runs main-queue tasks as they arrive until `done()` holds or `timeout`
// passes. Returns done()'s last answer.
// REQUIRES: called on the main thread, outside ApplicationLoop::run().
bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vexari::platform
