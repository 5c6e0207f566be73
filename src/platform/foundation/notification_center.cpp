#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/no_destructor.h"

namespace vexari::platform {

namespace {

// One observer's handler and the calls of it in progress. Removal marks it removed, then
// waits until the only calls left are on the remover's own thread.
struct Registration {
  explicit Registration(NotificationCenter::Handler h) : handler(std::move(h)) {}
  NotificationCenter::Handler handler;
  std::mutex mu;
  std::condition_variable idle;
  bool removed = false;
  std::vector<std::thread::id> callers;  // one entry per call in progress
};

struct Observer {
  NotificationCenter::ObserverToken token;
  std::string name;
  const void* sender;
  std::shared_ptr<Registration> registration;
};
using ObserverList = std::vector<Observer>;

}  // namespace

// Posts read an immutable list; changes copy it and swap the copy in whole. The pointer itself
// is guarded by a plain mutex held only to copy or replace it (std::atomic<std::shared_ptr>
// of this standard library orders its load against a later store with a relaxed operation,
// which a race detector cannot follow).
struct NotificationCenter::State {
  Mutex writeMu;  // serialises changes; held across copy, edit and swap
  ObserverToken nextToken VEXARI_GUARDED_BY(writeMu) = 1;
  Mutex listMu;
  std::shared_ptr<const ObserverList> list VEXARI_GUARDED_BY(listMu) = std::make_shared<const ObserverList>();

  std::shared_ptr<const ObserverList> observers() {
    MutexLock lock(listMu);
    return list;
  }
  void replace(std::shared_ptr<const ObserverList> next) {
    std::shared_ptr<const ObserverList> old;
    MutexLock lock(listMu);
    old = std::exchange(list, std::move(next));
  }
};

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static NoDestructor<NotificationCenter> center;  // posted to by threads that outlive main
  return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, const void* sender,
                                                                  Handler handler) {
  MutexLock lock(state_->writeMu);
  auto next = std::make_shared<ObserverList>(*state_->observers());
  const ObserverToken token = state_->nextToken++;
  next->push_back(Observer{token, std::move(name), sender, std::make_shared<Registration>(std::move(handler))});
  state_->replace(std::move(next));
  return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Registration> removed;
  {
    MutexLock lock(state_->writeMu);
    auto next = std::make_shared<ObserverList>(*state_->observers());
    for (const Observer& o : *next) {
      if (o.token == token) removed = o.registration;
    }
    std::erase_if(*next, [token](const Observer& o) { return o.token == token; });
    state_->replace(std::move(next));
  }
  if (!removed) return;
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(removed->mu);
  removed->removed = true;
  removed->idle.wait(lock, [&] {
    return std::all_of(removed->callers.begin(), removed->callers.end(), [&](auto id) { return id == self; });
  });
}

void NotificationCenter::post(std::string_view name, const void* sender, nlohmann::ordered_json userInfo) {
  const auto observers = state_->observers();
  const Notification note{std::string(name), sender, std::move(userInfo)};
  const auto self = std::this_thread::get_id();
  for (const Observer& o : *observers) {
    if (o.name != name) continue;
    if (o.sender != nullptr && o.sender != sender) continue;
    Registration& r = *o.registration;
    {
      std::lock_guard lock(r.mu);
      if (r.removed) continue;
      r.callers.push_back(self);
    }
    // Leaves the caller list even when the handler throws.
    struct Leave {
      Registration& r;
      std::thread::id self;
      ~Leave() {
        {
          std::lock_guard lock(r.mu);
          r.callers.erase(std::find(r.callers.begin(), r.callers.end(), self));
        }
        r.idle.notify_all();
      }
    } leave{r, self};
    r.handler(note);
  }
}

}  // namespace vexari::platform
