// Runs a test's body in a forked child: for what a process sets up once (the main bundle, the
// standard settings, the log's output) under an environment of the test's choosing.
#pragma once

#include <sys/wait.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vexari::platform {

// Answers the text `body` returns in the child; the child must end with status 0.
inline std::string inChildProcess(const std::function<std::string()>& body) {
  int status = -1;
  std::string result = testing::inChildProcess(body, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return result;
}

}  // namespace vexari::platform
