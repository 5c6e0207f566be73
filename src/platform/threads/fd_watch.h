// FdWatch: a descriptor that the application loop watches on the main thread. While the watch
// lives, `onReadable` runs on the main thread (in an iteration of the main context) whenever
// the descriptor is readable or reports an error or hang-up. The link channel's listening
// socket and the network watcher's netlink socket are watched this way.
//
// Threads: made and destroyed on the main thread; the callback runs there too. The watch
// does not own the descriptor: it must stay open while the watch lives.
#pragma once

#include <chrono>
#include <functional>

typedef struct _GSource GSource;

namespace vexari::platform {

class FdWatch {
 public:
  using Callback = std::function<void()>;

  FdWatch(int fd, Callback onReadable);
  ~FdWatch();  // after it returns the callback never runs again
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Stops watching for `pause`, then watches again (a listener that cannot accept right now
  // backs off this way instead of spinning on a descriptor that stays readable).
  // REQUIRES: main thread.
  void pauseFor(std::chrono::milliseconds pause);

  struct Source;  // the GLib source; in the source file

 private:
  Source* source_;
};

}  // namespace vexari::platform
