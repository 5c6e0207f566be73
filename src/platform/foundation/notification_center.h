// The notification centre: observers by name and optional sender; posting is synchronous on
// the posting thread. Thread-safe: observers may be added, removed and notified from any
// thread at once. A handler may add or remove observers: a post that is already under way
// does not call observers added after it began, nor those removed meanwhile.
//
// Once removeObserver returns, the removed handler is not running on any other thread and
// is never called again, so whatever it captured may be destroyed. Called from inside a
// handler, it does not wait for the calls on its own thread (which would wait for itself).
// REQUIRES: a handler does not wait for another thread that is removing one of the
// observers this post is calling.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexari::platform {

struct Notification {
  std::string name;
  const void* sender = nullptr;  // identity only; never dereferenced here
  nlohmann::ordered_json userInfo;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  using ObserverToken = std::uint64_t;

  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Calls `handler` for every later post of `name`; with a sender, only for posts by that
  // sender. Answers a token for removeObserver.
  ObserverToken addObserver(std::string name, const void* sender, Handler handler);
  void removeObserver(ObserverToken token);

  // Calls the matching handlers on this thread, in the order they were added, and returns
  // once all have returned.
  void post(std::string_view name, const void* sender = nullptr,
            nlohmann::ordered_json userInfo = nlohmann::ordered_json::object());

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexari::platform
