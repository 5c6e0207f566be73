#include "platform/foundation/system_log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace vexari::platform {
namespace {

// The process id, and each thread's id, read once: both are system calls here. A forked
// child has new ones, so the child side of a fork forgets both (the forking thread is the
// child's only thread, so its own cached id is the only one left to reset).
std::atomic<int> gPid{0};
thread_local long tThreadId = 0;

void forgetIdsAfterFork() {
  gPid.store(0, std::memory_order_relaxed);
  tThreadId = 0;
}

int processId() {
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forgetIdsAfterFork) == 0; }();
  int pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0 || !registered) {
    pid = static_cast<int>(::getpid());
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

long threadId() {
  if (tThreadId == 0) tThreadId = static_cast<long>(::syscall(SYS_gettid));
  return tThreadId;
}

char* putDigits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

char* putNumber(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "YYYY-MM-DD HH:MM:SS.mmm vexari[pid:tid] " into `out` (at least kPrefixMax bytes); answers
// its end. The date and time of day are converted once per second per thread: localtime_r
// takes the time zone lock and does the calendar arithmetic.
constexpr std::size_t kPrefixMax = 96;

char* putPrefix(char* out) {
  struct SecondCache {
    std::time_t second = -1;
    char text[40];  // "YYYY-MM-DD HH:MM:SS"
    std::size_t size = 0;
  };
  thread_local SecondCache cache;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cache.second) {
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char* p = cache.text;
    const long year = static_cast<long>(local.tm_year) + 1900;
    if (year >= 0 && year <= 9999) {
      p = putDigits(p, year, 4);
    } else {  // as printf's "%04d" writes it
      p += std::snprintf(p, 16, "%04ld", year);
    }
    *p++ = '-';
    p = putDigits(p, local.tm_mon + 1, 2);
    *p++ = '-';
    p = putDigits(p, local.tm_mday, 2);
    *p++ = ' ';
    p = putDigits(p, local.tm_hour, 2);
    *p++ = ':';
    p = putDigits(p, local.tm_min, 2);
    *p++ = ':';
    p = putDigits(p, local.tm_sec, 2);
    cache.size = static_cast<std::size_t>(p - cache.text);
    cache.second = now.tv_sec;
  }
  std::memcpy(out, cache.text, cache.size);
  out += cache.size;
  *out++ = '.';
  out = putDigits(out, now.tv_nsec / 1000000, 3);
  static constexpr std::string_view kName = " vexari[";
  std::memcpy(out, kName.data(), kName.size());
  out += kName.size();
  out = putNumber(out, processId());
  *out++ = ':';
  out = putNumber(out, threadId());
  *out++ = ']';
  *out++ = ' ';
  return out;
}

// The line for `text`, with `extra` bytes of room after it, in one allocation.
std::string makeLine(std::string_view text, std::size_t extra) {
  char prefix[kPrefixMax];
  const std::size_t prefixSize = static_cast<std::size_t>(putPrefix(prefix) - prefix);
  std::string line;
  line.reserve(prefixSize + text.size() + extra);
  line.append(prefix, prefixSize);
  line.append(text);
  return line;
}

}  // namespace

std::string SystemLog::formatLine(std::string_view text) {
  return makeLine(text, 0);
}

void SystemLog::write(std::string_view text) {
  Env& env = Env::current();
  if (&env != &Env::system()) {
    env.writeLogLine(LogRecord{std::string(text), makeLine(text, 0)});
    return;
  }
  // The system's own: the line and its newline built in one allocation, one write(2).
  std::string line = makeLine(text, 1);
  line.push_back('\n');
  writeToStderr(line);
}

}  // namespace vexari::platform
