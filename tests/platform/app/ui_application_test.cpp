// What the application agrees to open: strictly well-formed absolute URLs only.
#include "platform/app/ui_application.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vexari::platform {
namespace {

TEST(UIApplication, CanOpenOnlyAbsoluteWellFormedURLs) {
  // The rejected cases include a space, a bad percent escape, a newline, and a leading dash with
  // no scheme. The explicit length 21 keeps the NUL byte that a plain C-string constructor would
  // cut off, while the x after it is dropped.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/update?v=2&x=%20", true},
      {"vexari://handoff?x=1&y=%C3%A9", true},
      {"mailto:someone@example.com", true},
      {"not a url", false},
      {"example.com/update", false},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/%zz", false},
      {"https://example.com/\n", false},
      {std::string("https://example.com/\0x", 21), false},
      {"-o/tmp/x", false},
  };
  for (const auto& [text, valid] : cases) {
    // Each case goes through the shared instance, and a failure prints the offending text.
    EXPECT_EQ(UIApplication::shared().canOpenURL(text), valid) << text;
  }
}

}  // namespace
}  // namespace vexari::platform
