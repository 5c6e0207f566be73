// Status and Result<T>: the one shape in which internal platform calls report failure, in the
// manner of LevelDB's Status. A Status is OK or a kind of failure with a message for a person
// ("cannot open /x/settings.json: Permission denied; ..."); a Result<T> is a value or a failed
// Status. Neither throws. Script-facing results keep the forms the modules define; this is
// for calls between the layers.
//
// Values, safe to copy and to hand between threads.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vexari::platform {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,
    kNotFound,          // nothing there: no such file, item, key
    kInvalidArgument,   // the input cannot be used as it is
    kPermissionDenied,  // refused: owner, mode, policy
    kAlreadyExists,
    kTooLarge,     // over a size or count limit
    kUnavailable,  // the service or resource cannot be used now
    kTimedOut,
    kCancelled,
    kIOError,  // the system call or peer failed
  };

  Status() = default;  // OK

  static Status notFound(std::string message) { return {Code::kNotFound, std::move(message)}; }
  static Status invalidArgument(std::string message) { return {Code::kInvalidArgument, std::move(message)}; }
  static Status permissionDenied(std::string message) { return {Code::kPermissionDenied, std::move(message)}; }
  static Status alreadyExists(std::string message) { return {Code::kAlreadyExists, std::move(message)}; }
  static Status tooLarge(std::string message) { return {Code::kTooLarge, std::move(message)}; }
  static Status unavailable(std::string message) { return {Code::kUnavailable, std::move(message)}; }
  static Status timedOut(std::string message) { return {Code::kTimedOut, std::move(message)}; }
  static Status cancelled(std::string message) { return {Code::kCancelled, std::move(message)}; }
  static Status ioError(std::string message) { return {Code::kIOError, std::move(message)}; }
  // "<context>: <strerror(error)>", with a code that follows the error number (ENOENT is
  // kNotFound, EACCES kPermissionDenied, ...) and the number kept for callers that need it.
  static Status fromErrno(int error, const std::string& context);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The error number of a fromErrno status, else 0.
  int errorNumber() const { return errorNumber_; }

  bool isNotFound() const { return code_ == Code::kNotFound; }
  bool isAlreadyExists() const { return code_ == Code::kAlreadyExists; }

  // The same failure with `context` put in front of its message ("<context>: <message>").
  Status withContext(const std::string& context) const;

 private:
  Status(Code code, std::string message, int errorNumber = 0)
      : code_(code), message_(std::move(message)), errorNumber_(errorNumber) {}

  Code code_ = Code::kOk;
  std::string message_;
  int errorNumber_ = 0;
};

namespace detail {
// Ends the process with `status`'s message on stderr: a value was asked of a failed Result,
// a fault of the caller's code that no input may cause.
[[noreturn]] void valueOfFailedResult(const Status& status);
}  // namespace detail

// A value, or the Status of the failure that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: a value converts implicitly
  // REQUIRES: !status.ok()
  Result(Status status) : state_(std::move(status)) {}  // NOLINT: so does a failure

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  // OK for a value. A reference, so that `result.status().message()` may be kept as long as
  // the Result lives.
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : *std::get_if<Status>(&state_);
  }

  // REQUIRES: ok(). A failed Result aborts the process with its status's message (never an
  // exception).
  T& value() & { return *checked(); }
  const T& value() const& { return *const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(*checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  // The value, or nothing when it failed (for callers that only need to know whether).
  std::optional<T> toOptional() && {
    if (!ok()) return std::nullopt;
    return std::move(*this).value();
  }

 private:
  T* checked() {
    if (T* v = std::get_if<T>(&state_)) return v;
    detail::valueOfFailedResult(*std::get_if<Status>(&state_));
  }

  std::variant<T, Status> state_;
};

}  // namespace vexari::platform
