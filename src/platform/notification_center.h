// The notification centre: observers by name and optional sender; posting is synchronous on
// the posting thread. Thread-safe: observers may be added, removed and notified from any
// thread at once. A handler may add or remove observers; a post that is already under way
// still calls the observers it started with.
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
