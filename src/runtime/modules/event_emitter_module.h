// The methods every module that sends events exports for React Native's NativeEventEmitter:
// addListener(eventName) and removeListeners(count), called as the script adds and removes
// listeners. Events go out whether or not anyone listens (sendEventWithName), so these only
// keep the count.
//
// Threads: the module's method queue.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "script_bridge/native_module.h"

namespace vexari::runtime {

class EventEmitterModule : public script_bridge::NativeModule {
 public:
  void addListener(std::optional<std::string>) { ++listeners_; }
  void removeListeners(std::optional<double> count) {
    const double n = count.value_or(0);
    listeners_ = n >= static_cast<double>(listeners_.load()) ? 0 : listeners_.load() - static_cast<long>(n > 0 ? n : 0);
  }
  long listenerCount() const { return listeners_.load(); }

  // The two descriptors, for a module M deriving from this class.
  template <class M>
  static std::vector<script_bridge::MethodDescriptor> emitterMethods() {
    return {script_bridge::exportMethod("", "addListener:(string)eventName",
                                        static_cast<void (M::*)(std::optional<std::string>)>(&M::addListener)),
            script_bridge::exportMethod("", "removeListeners:(number)count",
                                        static_cast<void (M::*)(std::optional<double>)>(&M::removeListeners))};
  }

 private:
  std::atomic<long> listeners_{0};
};

}  // namespace vexari::runtime
