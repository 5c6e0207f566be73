/*
 * Maps an error number to a Status code with a "<context>: <strerror>" message, puts context in
 * front of an existing failure, and ends the process when the value of a failed Result is asked
 * for.
 */
#include "platform/base/status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexari::platform {

Status Status::fromErrno(int error, const std::string& context) {
  // Any error number not listed below stays kIOError.
  Code code = Code::kIOError;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      code = Code::kNotFound;
      break;
    case EACCES:
    case EPERM:
    case ELOOP:  // a symbolic link where none is followed
      code = Code::kPermissionDenied;
      break;
    case EEXIST:
    case ENOTEMPTY:
      code = Code::kAlreadyExists;
      break;
    case EFBIG:
    case E2BIG:
    case ENAMETOOLONG:
      code = Code::kTooLarge;
      break;
    case EINVAL:
      code = Code::kInvalidArgument;
      break;
    case ETIMEDOUT:
      code = Code::kTimedOut;
      break;
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
      code = Code::kUnavailable;
      break;
    default:
      break;
  }
  return Status(code, context + ": " + std::strerror(error), error);
}

Status Status::withContext(const std::string& context) const {
  // An OK status gets no message, so context is only ever added to failures.
  if (ok()) return *this;
  return Status(code_, context + ": " + message_, errorNumber_);
}

namespace detail {

void valueOfFailedResult(const Status& status) {
  std::fprintf(stderr, "value() of a failed Result: %s\n", status.message().c_str());
  // Flushed before abort so that the message reaches stderr even when stderr is buffered.
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace vexari::platform
