/*
 * Starts a program found on PATH with posix_spawnp, with SIGPIPE reset to its default in the
 * child, then either waits for it within a time limit or hands it to a detached thread that reaps
 * it. waitFor watches the child through a pidfd and calls waitpid only once the pidfd is readable,
 * so the wait itself does not block; a time-out goes through detach. pid_ is -1 once the child is
 * reaped, handed off or moved away, which makes the destructor's detach do nothing then.
 */
#include "platform/app/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/threads/poll_until.h"

extern char** environ;

namespace vexari::platform {

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes non-const char pointers; they point into argv's strings, which outlive the
  // call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The argument vector must end with a null pointer.
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Signals in this set start at their default action in the child; otherwise an ignored SIGPIPE
  // would be inherited across exec.
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawnp answers an error number instead of setting errno, hence `spawned` is what goes to
  // fromErrno.
  const int spawned = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return Status::fromErrno(spawned, "cannot start " + argv[0]);
  return ChildProcess(pid, argv[0]);
}

// The moved-from object gets -1 so its destructor does not detach the child this one now owns.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), program_(std::move(other.program_)) {}

Result<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  // Through syscall(): this glibc's <sys/pidfd.h> does not declare pidfd_open for C++.
  const Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidFd) return Status::fromErrno(errno, "cannot watch " + program_);
  // A pidfd turns readable when the process ends; a time-out or a failing poll both take the
  // time-out path.
  if (pollFor(pidFd.get(), POLLIN, timeout) != PollOutcome::kReady) {
    detach();
    return Status::timedOut(program_ + " did not finish within " + std::to_string(timeout.count()) + " ms");
  }
  // Cleared before waiting, so neither a failing waitpid nor the destructor starts a reaper for
  // the same pid.
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  const pid_t waited = retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  if (waited < 0) return Status::fromErrno(errno, "cannot learn how " + program_ + " ended");
  // A child killed by signal 9, say, becomes an ioError naming 9 and the libc description of that
  // signal.
  if (WIFSIGNALED(status)) {
    return Status::ioError(program_ + " was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                           ::strsignal(WTERMSIG(status)) + ")");
  }
  // Any exit code 0–255 is a success value here; callers decide what non-zero means.
  return WEXITSTATUS(status);
}

void ChildProcess::detach() {
  // Already waited for, detached or moved from.
  if (pid_ < 0) return;
  // The pid moves into the thread, so this object can go at once while the thread blocks in
  // waitpid until the child ends and no zombie remains.
  std::thread([pid = std::exchange(pid_, -1)] {
    int status = 0;
    (void)retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  }).detach();
}

}  // namespace vexari::platform
