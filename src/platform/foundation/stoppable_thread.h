// StoppableThread: a thread that waits on descriptors and can be told to stop. Its body gets
// a stop descriptor (an eventfd) to poll beside its own; stop() makes that descriptor
// readable and joins the thread. The link channel's listener and the network watcher are
// such threads.
//
// Threads: start() and stop() from one owning thread; the body runs on the new thread.
// REQUIRES: stop() (and the destructor) is not called from the body.
#pragma once

#include <functional>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/status.h"

namespace vexari::platform {

class StoppableThread {
 public:
  using Body = std::function<void(int stopFd)>;

  StoppableThread() = default;
  ~StoppableThread() { stop(); }
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Runs `body(stopFd)` on a new thread. Fails (and runs nothing) when the stop descriptor or
  // the thread cannot be made, or the thread already runs.
  Status start(Body body);
  // Signals the stop descriptor and waits for the body to return. Nothing when not running.
  // The descriptor stays open, and readable, until the next start() or the destructor, so
  // helpers the body handed it to see the stop too.
  void stop();
  bool running() const { return thread_.joinable(); }
  // The stop descriptor of the current or last run (-1 before the first start).
  int stopFd() const { return stop_.get(); }

 private:
  Fd stop_;
  std::thread thread_;
};

}  // namespace vexari::platform
