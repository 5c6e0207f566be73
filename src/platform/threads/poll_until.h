// Waiting for a descriptor with a deadline, the one way every part of the platform does it:
// poll(2) retried on EINTR, never past the deadline, optionally cut short by a stop signal
// (a descriptor that becomes readable, such as an eventfd, when the waiter should give up).
//
// Stateless; safe from any thread.
#pragma once

#include <poll.h>

#include <chrono>

namespace vexari::platform {

using SteadyClock = std::chrono::steady_clock;

enum class PollOutcome { kReady, kTimedOut, kStopped, kFailed };

// Waits until `fd` reports one of `events` (or an error or hang-up), `stopFd` (unless -1)
// becomes readable, or `deadline` passes. A stop signal wins over readiness.
PollOutcome pollUntil(int fd, short events, SteadyClock::time_point deadline, int stopFd = -1);

// The same with a time-out from now.
inline PollOutcome pollFor(int fd, short events, SteadyClock::duration timeout, int stopFd = -1) {
  return pollUntil(fd, events, SteadyClock::now() + timeout, stopFd);
}

// Milliseconds from now until `deadline` for poll(2): 0 when it has passed, at most a minute
// (a longer wait simply goes round again).
int millisecondsUntil(SteadyClock::time_point deadline);

}  // namespace vexari::platform
