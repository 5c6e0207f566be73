// Programs the app starts (the link opener, the desktop's cache tool): found on PATH and
// started with an argument vector, never through a shell, so no argument can become a
// command; with the app's environment and with SIGPIPE back at its default (the app ignores
// it, and any program expects the default).
//
// Threads: a ChildProcess is used by one thread at a time; a child left to finish on its own
// is reaped by a short-lived thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/status.h"

namespace vexari::platform {

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments `argv`. Fails (kNotFound when there is no such
  // program on PATH) when it cannot be started.
  // REQUIRES: argv is not empty.
  static Result<ChildProcess> start(const std::vector<std::string>& argv);

  // Waits until the child ends or `timeout` passes, and answers its exit status (a child
  // killed by a signal is a failure saying which). After a time-out the child is left to
  // finish on its own.
  Result<int> waitFor(std::chrono::milliseconds timeout);

  // Leaves the child to finish on its own; it is reaped when it ends. Also what destruction
  // does with a child not waited for.
  void detach();

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess() { detach(); }

 private:
  explicit ChildProcess(pid_t pid, std::string program) : pid_(pid), program_(std::move(program)) {}

  pid_t pid_ = -1;  // -1 once waited for or detached
  std::string program_;
};

}  // namespace vexari::platform
