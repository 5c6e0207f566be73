#include "runtime/bridge/timer_table.h"

namespace vexari::runtime {

void TimerTable::add(double id, Clock::time_point deadline, Clock::duration interval, bool repeats) {
  timers_[id] = Timer{deadline, interval, repeats};
  order_.emplace(deadline, id);
}

void TimerTable::remove(double id) {
  timers_.erase(id);
  if (timers_.empty()) order_.clear();
}

std::optional<TimerTable::Clock::time_point> TimerTable::nextDeadline() const {
  for (const auto& [deadline, id] : order_) {
    auto it = timers_.find(id);
    if (it != timers_.end() && it->second.deadline == deadline) return deadline;
  }
  return std::nullopt;
}

std::vector<double> TimerTable::takeDue(Clock::time_point now) {
  std::vector<double> due;
  std::vector<std::pair<Clock::time_point, double>> again;
  while (!order_.empty() && order_.begin()->first <= now) {
    const auto [deadline, id] = *order_.begin();
    order_.erase(order_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.deadline != deadline) continue;  // deleted or set anew
    due.push_back(id);
    if (it->second.repeats) {
      // The next deadline follows the last one, but never lies in the past: a timer that fell
      // behind fires once, not once per missed interval.
      auto next = deadline + std::max(it->second.interval, Clock::duration(std::chrono::milliseconds(1)));
      if (next <= now) next = now + std::max(it->second.interval, Clock::duration(std::chrono::milliseconds(1)));
      it->second.deadline = next;
      again.emplace_back(next, id);
    } else {
      timers_.erase(it);
    }
  }
  for (const auto& [deadline, id] : again) order_.emplace(deadline, id);
  return due;
}

}  // namespace vexari::runtime
