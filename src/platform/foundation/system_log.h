// The system log: one line per call on stderr,
//   <YYYY-MM-DD HH:MM:SS.mmm> vexari[<pid>:<tid>] <text>
// written with a single write(2) so that lines from different threads never interleave.
// Tests swap the sink to read exactly what was logged. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexari::platform {

struct LogRecord {
  std::string text;  // what the caller logged
  std::string line;  // the full line with its prefix, without the newline
};

class SystemLog {
 public:
  using Sink = std::function<void(const LogRecord&)>;

  static void write(std::string_view text);

  // Replaces the sink and answers the one it replaced. An empty sink restores stderr.
  static Sink setSink(Sink sink);

  // The line `write(text)` produces at this moment on this thread.
  static std::string formatLine(std::string_view text);
};

// Writes `text` as it is (no prefix, no newline added) to stderr, in as few write(2) calls as
// the kernel allows. For output meant for a person at the terminal, such as a shown alert.
void writeToStderr(std::string_view text);

}  // namespace vexari::platform
