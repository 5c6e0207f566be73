/*
 * Formats log lines stamped with local time, milliseconds, process id and thread id, then sends
 * each line to the sink installed by setSink(), or to stderr with a newline when no sink is set.
 * write() loads its own shared_ptr to the sink, so a concurrent setSink() cannot destroy the sink
 * during the call.
 */
#include "platform/system_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

namespace vexari::platform {
namespace {

std::atomic<std::shared_ptr<const SystemLog::Sink>>& sinkSlot() {
  static std::atomic<std::shared_ptr<const SystemLog::Sink>> slot;
  return slot;
}

}  // namespace

void writeToStderr(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // An error or a zero-byte write ends the loop, and the rest of the text is not written.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string SystemLog::formatLine(std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // Keeps only the sub-second part: 1234567 ms since the epoch gives 567.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&secs, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d vexari[%d:%ld] ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(millis), static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
  std::string line(stamp);
  line.append(text);
  return line;
}

void SystemLog::write(std::string_view text) {
  LogRecord record{std::string(text), formatLine(text)};
  if (auto sink = sinkSlot().load()) {
    (*sink)(record);
  } else {
    record.line.push_back('\n');
    writeToStderr(record.line);
  }
}

SystemLog::Sink SystemLog::setSink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  auto previous = sinkSlot().exchange(std::move(next));
  // Hands back a copy of the replaced sink, or an empty Sink if there was none, so a caller can
  // put it back later.
  return previous ? *previous : Sink{};
}

}  // namespace vexari::platform
