// Small fixtures shared by the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/env.h"
#include "platform/foundation/system_log.h"

namespace vexari::testing {

// Collects what is written to the system log while it lives: an Env that keeps the lines
// instead of writing them to stderr (every other call goes to the Env it wraps).
class LogCapture : private platform::EnvWrapper {
 public:
  LogCapture();
  ~LogCapture() override;
  std::vector<std::string> texts() const;
  // The whole lines, prefix included.
  std::vector<std::string> lines() const;
  // How many logged texts equal `text`.
  int count(const std::string& text) const;
  // Waits until some logged text contains `fragment`, or the timeout passes.
  bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void writeLogLine(const platform::LogRecord& record) override;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<std::string> lines_;
  platform::EnvOverride installed_{*this};
};

// Makes the network access the platform sees whatever `probe` answers, while it lives.
class NetworkAccessOverride : private platform::EnvWrapper {
 public:
  explicit NetworkAccessOverride(std::function<platform::NetworkAccessState()> probe)
      : EnvWrapper(platform::Env::current()), probe_(std::move(probe)) {}

 private:
  platform::NetworkAccessState networkAccess() override { return probe_(); }

  std::function<platform::NetworkAccessState()> probe_;
  platform::EnvOverride installed_{*this};
};

// Makes the wall clock the platform reads stand at `secondsSince1970`, while it lives.
class ClockOverride : private platform::EnvWrapper {
 public:
  explicit ClockOverride(double secondsSince1970) : EnvWrapper(platform::Env::current()), now_(secondsSince1970) {}

 private:
  double nowSecondsSince1970() override { return now_; }

  const double now_;
  platform::EnvOverride installed_{*this};
};

// A fresh directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

// Runs a command through /bin/sh with `input` on its stdin; answers its stdout, and its exit
// status in `status`.
std::string runCommand(const std::string& command, const std::string& input = {}, int* status = nullptr);

// Runs `body` in a forked child and answers the text it returns, with the child's wait
// status in `status`: for what a process sets up once (the main bundle, the standard
// settings, its user) under conditions of the test's choosing.
std::string inChildProcess(const std::function<std::string()>& body, int* status);

// `parties` threads meet: each arrive() waits until all have arrived or the timeout passes
// (then answers false), so a test that gives up never leaves a thread blocked for good.
// Share it through a shared_ptr with every thread that may still arrive after the test
// returns.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  bool arrive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int parties_;
  int arrived_ = 0;
};

// A flag one thread raises and others wait for, with a deadline so nothing hangs.
class Gate {
 public:
  // Notifies under the lock: a waiter that returns may destroy the gate at once, which it
  // cannot do before the opener has let the lock go.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when the gate opened before the deadline.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  void reset() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs `call` on another thread and waits up to `timeout` for it to return. A call still
// blocked then (in an open() or read() of the named pipe `fifo`) is released by opening and
// closing the pipe's writing end, so that the thread can be joined. Answers whether `call`
// returned in time.
bool returnsInTime(const std::function<void()>& call, const std::filesystem::path& fifo,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `body` on another thread; a body still running after 20 s ends the test program (a
// deadlock would otherwise last until the suite's own time-out), saying `what` hung.
void finishesWithin20s(const std::function<void()>& body, const char* what);

// Polls `done` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vexari::testing
