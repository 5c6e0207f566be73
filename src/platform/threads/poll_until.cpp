/*
 * Waits on a descriptor with poll(2) in a loop. The loop ends when the descriptor is ready, the
 * stop descriptor fires, the deadline passes, or poll fails with an error other than EINTR.
 */
#include "platform/threads/poll_until.h"

#include <algorithm>
#include <cerrno>

namespace vexari::platform {

int millisecondsUntil(SteadyClock::time_point deadline) {
  // Rounding up turns 0.3 ms left into a 1 ms wait rather than a zero-timeout busy poll.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

PollOutcome pollUntil(int fd, short events, SteadyClock::time_point deadline, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, millisecondsUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PollOutcome::kFailed;
    }
    if (stopFd >= 0 && fds[1].revents != 0) return PollOutcome::kStopped;
    if (n > 0 && fds[0].revents != 0) return PollOutcome::kReady;
    if (SteadyClock::now() >= deadline) return PollOutcome::kTimedOut;
  }
}

}  // namespace vexari::platform
