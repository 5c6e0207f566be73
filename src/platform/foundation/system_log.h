// The system log: one line per call on stderr,
//   <YYYY-MM-DD HH:MM:SS.mmm> vexari[<pid>:<tid>] <text>
// written with a single write(2) so that lines from different threads never interleave.
// The line goes out through Env::writeLogLine, so a test reads exactly what was logged by
// installing an EnvWrapper. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/env.h"

namespace vexari::platform {

class SystemLog {
 public:
  static void write(std::string_view text);

  // The line `write(text)` produces at this moment on this thread.
  static std::string formatLine(std::string_view text);
};

}  // namespace vexari::platform
