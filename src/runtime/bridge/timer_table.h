// The timers of a React Native bundle: made and deleted by the Timing module's methods, which
// run on the engine thread, and fired by the engine thread through JSTimers.callTimers.
//
// Threads: the engine thread only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vexari::runtime {

class TimerTable {
 public:
  using Clock = std::chrono::steady_clock;

  // A timer `id` due at `deadline`, again every `interval` when it repeats. An id already in
  // use is replaced.
  void add(double id, Clock::time_point deadline, Clock::duration interval, bool repeats);
  void remove(double id);
  std::size_t size() const { return timers_.size(); }

  // The earliest deadline, if any timer is set.
  std::optional<Clock::time_point> nextDeadline() const;
  // The ids of the timers due at `now`, earliest deadline first; a repeating one is set again
  // for its next interval, the others are gone.
  std::vector<double> takeDue(Clock::time_point now);

  // requestIdleCallback: while on, the engine offers idle time to the script once a frame.
  bool sendIdleEvents = false;

 private:
  struct Timer {
    Clock::time_point deadline;
    Clock::duration interval;
    bool repeats;
  };
  std::unordered_map<double, Timer> timers_;
  std::multimap<Clock::time_point, double> order_;  // may hold stale entries; timers_ decides
};

}  // namespace vexari::runtime
