// The system log: one prefixed line per call, with the caller's ids and time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <regex>
#include <thread>

#include "in_child_process.h"
#include "platform/foundation/system_log.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using testing::TempDir;

TEST(SystemLog, WritesOnePrefixedLinePerCall) {
  testing::LogCapture capture;
  SystemLog::write("网络权限被关闭");
  const auto lines = capture.lines();
  const std::string line = lines.empty() ? std::string() : lines.back();
  const std::regex format(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} vexari\[\d+:\d+\] 网络权限被关闭$)");
  EXPECT_TRUE(std::regex_match(line, format)) << line;
}

// What is wrong with `line` as the line for `text` logged by the calling thread between the
// wall-clock seconds `before` and `after`, checked against strftime and the kernel's ids;
// empty when nothing is.
std::string lineProblem(const std::string& line, const std::string& text, std::time_t before, std::time_t after) {
  const std::regex format(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3} vexari\[(\d+):(\d+)\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, format)) return "malformed: " + line;
  bool timeMatches = false;
  for (std::time_t t = before; t <= after && !timeMatches; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    timeMatches = m[1] == expected;
  }
  if (!timeMatches) return "wrong time: " + line;
  if (std::stol(m[2]) != ::getpid()) return "wrong pid " + m[2].str() + " in " + line;
  if (std::stol(m[3]) != static_cast<long>(::gettid())) return "wrong thread id " + m[3].str() + " in " + line;
  if (m[4] != text) return "wrong text: " + line;
  return "";
}

// The wall-clock second now, read from the clock the log reads. (time() may lag it by a tick
// near a second's end, and a line stamped a millisecond into the next second would then look
// as if it came from the future.)
std::time_t preciseNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Ids and the date are cached between lines: each line still carries the ids of the thread
// and process that log it (another thread, a forked child), and the time it was written.
TEST(SystemLog, LineCarriesTheCallersIdsAndTime) {
  const auto logAndCheck = [](const std::string& text) {
    std::string line;
    const std::time_t before = preciseNow();
    {
      testing::LogCapture capture;
      SystemLog::write(text);
      const auto lines = capture.lines();
      if (!lines.empty()) line = lines.back();
    }
    const std::time_t after = preciseNow();
    const std::string formatted = SystemLog::formatLine(text);
    const std::string problem = lineProblem(line, text, before, after);
    return problem.empty() ? lineProblem(formatted, text, before, preciseNow()) : problem;
  };
  EXPECT_EQ(logAndCheck("main thread"), "");
  EXPECT_EQ(logAndCheck("main thread again"), "");
  std::string onThread;
  std::thread([&] { onThread = logAndCheck("other thread"); }).join();
  EXPECT_EQ(onThread, "");
  EXPECT_EQ(inChildProcess([&] { return logAndCheck("forked child"); }), "");
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps the parent's threads in a forked child's books, and a new thread
  // there may get the id of one of them ("dup thread with used id"); the other builds check it.
  std::string childThread = inChildProcess([&] {
    std::string r;
    std::thread([&] { r = logAndCheck("thread of a forked child"); }).join();
    return r;
  });
  EXPECT_EQ(childThread, "");
#endif
}

}  // namespace
}  // namespace vexari::platform
