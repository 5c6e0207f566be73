/*
 * Observers are kept in a copy-on-write list. addObserver and removeObserver copy the current list
 * under writeMu, edit the copy and store it atomically. post loads the current list without a lock
 * and calls each matching handler. A post holds its own shared_ptr to the list it loaded, so
 * changes made meanwhile, even by a handler, reach only later posts.
 */
#include "platform/notification_center.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vexari::platform {

namespace {
struct Observer {
  NotificationCenter::ObserverToken token;
  std::string name;
  const void* sender;
  NotificationCenter::Handler handler;
};
using ObserverList = std::vector<Observer>;
}  // namespace

// Posts read an immutable list; changes copy it and swap the copy in whole.
struct NotificationCenter::State {
  std::mutex writeMu;
  ObserverToken nextToken = 1;
  std::atomic<std::shared_ptr<const ObserverList>> observers{std::make_shared<const ObserverList>()};
};

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();  // lives as long as the process
  return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, const void* sender,
                                                                  Handler handler) {
  std::lock_guard lock(state_->writeMu);
  // The lock keeps two writers from copying the same old list, where the later store would drop
  // the other's change.
  auto next = std::make_shared<ObserverList>(*state_->observers.load());
  const ObserverToken token = state_->nextToken++;
  next->push_back(Observer{token, std::move(name), sender, std::move(handler)});
  state_->observers.store(std::move(next));
  return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::lock_guard lock(state_->writeMu);
  auto next = std::make_shared<ObserverList>(*state_->observers.load());
  // Tokens only grow, so at most one entry matches; an unknown or already removed token leaves an
  // unchanged copy.
  std::erase_if(*next, [token](const Observer& o) { return o.token == token; });
  state_->observers.store(std::move(next));
}

void NotificationCenter::post(std::string_view name, const void* sender, nlohmann::ordered_json userInfo) {
  const auto observers = state_->observers.load();
  // Built once and passed by const reference to every handler.
  const Notification note{std::string(name), sender, std::move(userInfo)};
  for (const Observer& o : *observers) {
    if (o.name != name) continue;
    // A null observer sender matches every post; one registered for sender A skips a post by B.
    if (o.sender != nullptr && o.sender != sender) continue;
    o.handler(note);
  }
}

}  // namespace vexari::platform
