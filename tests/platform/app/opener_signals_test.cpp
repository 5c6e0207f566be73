// The program that opens links starts with default signal handling, although the app
// itself ignores SIGPIPE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/app/ui.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

TEST(Opener, StartsWithSigpipeAtItsDefault) {
  testing::TempDir dir;
  // A stand-in xdg-open that records which signals it was started ignoring.
  testing::writeFile(dir / "xdg-open",
                     "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > \"$OPENER_OUT.tmp\"\n"
                     "mv \"$OPENER_OUT.tmp\" \"$OPENER_OUT\"\n");
  ::chmod((dir / "xdg-open").c_str(), 0755);
  testing::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  testing::ScopedEnv out("OPENER_OUT", (dir / "ignored").string());
  auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the app runs
  const bool started = UIApplication::shared().openURL("https://example.com/");
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(started);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "ignored"); }));
  std::istringstream line(testing::readFile(dir / "ignored"));
  std::string label;
  unsigned long long mask = 0;
  line >> label >> std::hex >> mask;
  EXPECT_EQ(label, "SigIgn:");
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is ignored in the opener";
}

}  // namespace
}  // namespace vexari::platform
