// Completion handles: how a native method answers the script that called it. A callback
// method gets a Callback; a promise method gets a Resolve and a Reject that share one state.
// Behind each is a Completion, which the script runtime makes for the script function or
// promise waiting on the other side.
//
// Threads: Callback, Resolve and Reject may be called from any thread; the first call of a
// promise's resolve or reject settles it and later calls do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "script_bridge/value.h"

namespace vexari::script_bridge {

// The error object of a promise rejection.
struct ErrorObject {
  std::string domain;
  std::int64_t code = 0;
  Value userInfo = Value::object();
};

// What a method hands back to the script.
struct Settlement {
  enum class Kind { Callback, Resolve, Reject };
  Kind kind = Kind::Callback;
  Value value;  // Callback: the list of arguments; Resolve: the value
  std::string code;
  std::string message;
  ErrorObject error;
};

// Settle-once state shared by a method's Callback, or by its Resolve and Reject. When every
// handle is gone without a settlement, `onDrop` runs (on whichever thread let go last), so
// the runtime can release what it holds for the script side.
class Completion {
 public:
  using Deliver = std::function<void(Settlement)>;
  using Drop = std::function<void()>;

  Completion(Deliver deliver, Drop onDrop);
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Delivers `s` if nothing was delivered before; answers whether it did.
  bool settle(Settlement s);
  bool settled() const { return settled_.load(); }

 private:
  std::atomic<bool> settled_{false};
  Deliver deliver_;
  Drop onDrop_;
};

// The response function of a callback method: called with one list of values.
class Callback {
 public:
  Callback() = default;
  explicit Callback(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  static Callback make(std::function<void(Value)> onCall, Completion::Drop onDrop = {});

  // Calls the script's function with the list's elements as arguments (a value that is not
  // a list is passed as the single argument). Only the first call reaches the script.
  void operator()(Value arguments) const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Completion> c_;
};

class Resolve {
 public:
  Resolve() = default;
  explicit Resolve(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  void operator()(Value value) const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Completion> c_;
};

class Reject {
 public:
  Reject() = default;
  explicit Reject(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  void operator()(std::string code, std::string message, ErrorObject error) const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Completion> c_;
};

// A promise's two completion functions, sharing one settle-once state.
struct Promise {
  Resolve resolve;
  Reject reject;
  static Promise make(std::function<void(Value)> onResolve,
                      std::function<void(std::string code, std::string message, ErrorObject)> onReject,
                      Completion::Drop onDrop = {});
  explicit operator bool() const { return static_cast<bool>(resolve); }
};

}  // namespace vexari::script_bridge
