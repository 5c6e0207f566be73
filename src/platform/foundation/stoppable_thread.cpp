/*
 * Starts a body on a new thread with a fresh eventfd as its stop signal, and later stops it by
 * writing to that eventfd and joining.
 */
#include "platform/foundation/stoppable_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vexari::platform {

Status StoppableThread::start(Body body) {
  if (running()) return Status::alreadyExists("the thread is running already");
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Status::fromErrno(errno, "eventfd");  // the stop signal
  try {
    const int fd = stop.get();
    // The descriptor number goes into the thread by value. If thread creation throws, the local Fd
    // closes the new eventfd and stop_ keeps its old one.
    thread_ = std::thread([body = std::move(body), fd] { body(fd); });
  } catch (const std::system_error& e) {
    return Status::unavailable(std::string("cannot start a thread: ") + e.what());
  }
  stop_ = std::move(stop);
  return {};
}

void StoppableThread::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // This retries only on EINTR. The written count makes the descriptor readable to every poller
  // until it is closed.
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

}  // namespace vexari::platform
