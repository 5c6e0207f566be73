#include "runtime/modules/timing.h"

#include <chrono>
#include <cmath>

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(Timing)

std::vector<script_bridge::MethodDescriptor> Timing::exportedMethods() {
  using script_bridge::exportMethod;
  return {
      exportMethod("",
                   "createTimer:(number)callbackID duration:(number)duration jsSchedulingTime:(number)jsSchedulingTime "
                   "repeats:(boolean)repeats",
                   &Timing::createTimer),
      exportMethod("", "deleteTimer:(number)timerID", &Timing::deleteTimer),
      exportMethod("", "setSendIdleEvents:(boolean)sendIdleEvents", &Timing::setSendIdleEvents),
  };
}

void Timing::createTimer(std::optional<double> id, std::optional<double> duration,
                         std::optional<double> jsSchedulingTime, std::optional<bool> repeats) {
  if (!context_ || !id) return;
  using namespace std::chrono;
  // A duration outside [0, 2^31) ms (NaN included) counts as 0, as the script's own timers do.
  double ms = duration.value_or(0);
  if (!(ms >= 0 && ms <= 2147483647.0)) ms = 0;
  // The time the call took to get here is part of the wait, but never more than all of it.
  double overhead = 0;
  if (jsSchedulingTime && std::isfinite(*jsSchedulingTime)) {
    const double nowMs =
        static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    overhead = std::clamp(nowMs - *jsSchedulingTime, 0.0, ms);
  }
  const auto interval = microseconds(static_cast<std::int64_t>(ms * 1000));
  const auto wait = microseconds(static_cast<std::int64_t>((ms - overhead) * 1000));
  context_->timers->add(*id, steady_clock::now() + wait, interval, repeats.value_or(false));
}

void Timing::deleteTimer(std::optional<double> id) {
  if (context_ && id) context_->timers->remove(*id);
}

void Timing::setSendIdleEvents(std::optional<bool> sendIdleEvents) {
  if (context_) context_->timers->sendIdleEvents = sendIdleEvents.value_or(false);
}

}  // namespace vexari::runtime
