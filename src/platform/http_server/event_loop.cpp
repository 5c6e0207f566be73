/*
 * Makes the process's event loops on first use, each running its io_context on a detached thread,
 * and hands them out in turn.
 */
#include "platform/http_server/event_loop.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/base/no_destructor.h"
#include "platform/http_server/curl_driver.h"

namespace vexari::platform {

EventLoop::EventLoop() : curl_(std::make_unique<CurlDriver>(context_)) {
  thread_ = std::thread([this] {
    // Without the guard, run() would return once no work is queued, ending the thread.
    auto work = boost::asio::make_work_guard(context_);
    context_.run();
  });
  thread_.detach();  // runs until the process ends
}

const std::vector<EventLoop*>& EventLoop::all() {
  static NoDestructor<std::vector<EventLoop*>> loops([] {
    std::vector<EventLoop*> made;
    for (std::size_t i = 0; i < kLoops; ++i) made.push_back(new EventLoop());
    return made;
  }());
  return *loops;
}

EventLoop& EventLoop::next() {
  static std::atomic<std::size_t> turn{0};
  const auto& loops = all();
  // The counter only spreads turns, so relaxed order suffices; with one loop, every call returns
  // it.
  return *loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

}  // namespace vexari::platform
