// Status and Result: what a failure carries, and that a value asked of a failed Result ends
// the process with the failure's message rather than an exception nobody catches.
#include "platform/base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vexari::platform {
namespace {

// ELOOP maps to permission denied just as EACCES does, and ENOSPC maps to unavailable. The errno
// is kept as given, and the message begins with the context followed by ": ".
TEST(Status, ErrnoCarriesItsKindNumberAndContext) {
  struct Case {
    int error;
    Status::Code code;
  } cases[] = {{ENOENT, Status::Code::kNotFound},        {EACCES, Status::Code::kPermissionDenied},
               {ELOOP, Status::Code::kPermissionDenied}, {EEXIST, Status::Code::kAlreadyExists},
               {ENOSPC, Status::Code::kUnavailable},     {EIO, Status::Code::kIOError}};
  for (const Case& c : cases) {
    const Status s = Status::fromErrno(c.error, "cannot open /x");
    EXPECT_EQ(s.code(), c.code) << c.error;
    EXPECT_EQ(s.errorNumber(), c.error);
    // rfind from position 0 can only match at the start, so this checks a prefix. The text after
    // the colon is left unchecked.
    EXPECT_EQ(s.message().rfind("cannot open /x: ", 0), 0u) << s.message();
  }
  const Status wrapped = Status::notFound("no item").withContext("reading the store");
  EXPECT_EQ(wrapped.message(), "reading the store: no item");
  // withContext on an ok Status gives back an ok Status, so adding context on a success path
  // changes nothing.
  EXPECT_TRUE(Status().withContext("anything").ok());
}

TEST(Result, HoldsAValueOrAFailure) {
  Result<std::string> good(std::string("text"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "text");
  EXPECT_EQ(good->size(), 4u);
  EXPECT_TRUE(good.status().ok());

  Result<std::string> bad(Status::timedOut("the origin did not answer within 10 s"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.status().code(), Status::Code::kTimedOut);
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
  // toOptional on a failed Result drops the failure and yields nullopt.
  EXPECT_EQ(std::move(bad).toOptional(), std::nullopt);
}

TEST(ResultDeathTest, AValueOfAFailureAbortsWithItsMessage) {
  // The threadsafe style re-executes the test binary to run each death statement, rather than
  // forking the current process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<int> failed(Status::invalidArgument("the key must be 32 characters"));
  // The parentheses of value() are escaped because the pattern is a regex. The message is "value()
  // of a failed Result: " followed by the status message.
  EXPECT_DEATH((void)failed.value(), "value\\(\\) of a failed Result: the key must be 32 characters");
  Result<std::string> moved(Status::notFound("no such file"));
  // The rvalue overload of value() aborts the same way.
  EXPECT_DEATH((void)std::move(moved).value(), "no such file");
}

}  // namespace
}  // namespace vexari::platform
