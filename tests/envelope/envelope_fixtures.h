// Fixtures shared by the envelope tests: the independent reference (crosscheck.py, on
// Debian's Python with hashlib and cryptography), shell quoting, and a capture of the
// process's standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/test_support.h"

namespace vexari::testing {

inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Runs crosscheck.py with `args` and `input` on its stdin; fails the test when it fails.
// Warnings are errors, so that the reference stops at a deprecated interface (one that the
// next release of a library removes) rather than at that release.
inline std::string reference(std::initializer_list<std::string_view> args, const std::string& input = {}) {
  const char* source = std::getenv("VEXARI_SOURCE_DIR");
  std::string command =
      "/usr/bin/python3 -W error " + shellQuote(std::string(source ? source : ".") + "/tests/envelope/crosscheck.py");
  for (auto a : args) command += " " + shellQuote(a);
  int status = -1;
  std::string out = runCommand(command, input, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Sends file descriptor 1 to a temporary file while it lives; text() answers what was
// written so far.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  std::string text() {
    std::fflush(stdout);
    return readFile(dir_ / "stdout");
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace vexari::testing
