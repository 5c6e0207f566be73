/*
 * Implements the shared test fixtures: a log sink that records lines and wakes waiters, scoped
 * temporary directories and environment variables, runners for shell commands and forked children,
 * and deadline helpers that run work on another thread. LogCapture and Rendezvous each guard their
 * state with one mutex and one condition variable. runCommand builds on TempDir and writeFile to
 * give the command its stdin.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexari::testing {

LogCapture::LogCapture() : EnvWrapper(platform::Env::current()) {}

LogCapture::~LogCapture() = default;

// Notifying after each record lets a pending waitFor rescan texts_.
void LogCapture::writeLogLine(const platform::LogRecord& record) {
  std::lock_guard lock(mu_);
  texts_.push_back(record.text);
  lines_.push_back(record.line);
  cv_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

int LogCapture::count(const std::string& text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& t : texts_) n += (t == text);
  return n;
}

// The predicate scans every text, so a fragment logged before this call returns true at once.
bool LogCapture::waitFor(const std::string& fragment, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& t : texts_) {
      if (t.find(fragment) != std::string::npos) return true;
    }
    return false;
  });
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexari-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern needs writable storage and
  // afterwards holds the created directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, whatever a test did to the permissions.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner rwx to directories so remove_all can enter them and unlink their contents;
    // symlinks are skipped so nothing outside the directory is touched.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Records whether the variable existed, because an absent variable is restored by unsetting it
  // rather than by setting a value.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string runCommand(const std::string& command, const std::string& input, int* status) {
  TempDir dir;
  const auto in = dir / "stdin";
  writeFile(in, input);
  // stdin comes from a file because popen opens only one direction; an empty input gives the
  // command an empty stdin.
  const std::string full = "(" + command + ") < '" + in.string() + "'";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = ::pclose(pipe);
  // A command ended by a signal reports -1; sh itself exits with 127 when the command is not
  // found.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // done is checked once more past the deadline, so a condition met during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string inChildProcess(const std::function<std::string()>& body, int* status) {
  *status = -1;
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The child writes its result and leaves with _exit, which skips the atexit handlers and
    // static destructors it copied from the parent.
    const std::string result = body();
    [[maybe_unused]] auto n = ::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  // read returns 0 only once every write end is closed, which is why the parent closed its own
  // copy before this loop.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, status, 0);
  return result;
}

bool Rendezvous::arrive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ++arrived_;
  cv_.notify_all();
  // Every arrival notifies so earlier waiters recheck; with parties 3, the third arrive sets
  // arrived_ to 3 and releases all three.
  return cv_.wait_for(lock, timeout, [this] { return arrived_ >= parties_; });
}

bool returnsInTime(const std::function<void()>& call, const std::filesystem::path& fifo,
                   std::chrono::milliseconds timeout) {
  std::packaged_task<void()> task(call);
  auto returned = task.get_future();
  std::thread caller(std::move(task));
  const bool inTime = returned.wait_for(timeout) == std::future_status::ready;
  // The loop keeps releasing the fifo until the call returns, because the thread must be joinable
  // before returning.
  while (returned.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Opening the writing end fails with ENXIO until the caller has the reading end open;
    // once both are open the caller's open returns, and our close gives its read an end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    returned.wait_for(std::chrono::milliseconds(10));
  }
  caller.join();
  return inTime;
}

void finishesWithin20s(const std::function<void()>& body, const char* what) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within 20 s (deadlock)\n", what);
    std::fflush(stderr);
    // _Exit ends the process without unwinding: the hung runner cannot be joined, and destroying a
    // joinable std::thread would call terminate.
    std::_Exit(1);
  }
  runner.join();
  // get rethrows any exception body raised, after the thread has been joined.
  done.get();
}

}  // namespace vexari::testing
