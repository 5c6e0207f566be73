// Numbers the bridge reads from the script's queue and call lists: ids and list lengths.
//
// Threads: the engine's thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cmath>
#include <optional>
#include <string>

#include "runtime/engine.h"

namespace vexari::runtime::bridge_numbers {

// A whole number in [0, 2^53], as ids are.
inline std::optional<double> wholeNumber(JSContextRef ctx, JSValueRef v) {
  if (!JSValueIsNumber(ctx, v)) return std::nullopt;
  const double d = JSValueToNumber(ctx, v, nullptr);
  if (!(d >= 0 && d <= 9007199254740992.0) || d != std::trunc(d)) return std::nullopt;
  return d;
}

inline double arrayLength(JSContextRef ctx, JSObjectRef array) {
  const double n = JSValueToNumber(ctx, getProperty(ctx, array, "length"), nullptr);
  return std::isfinite(n) && n > 0 ? n : 0;
}

inline std::string idText(double id) {
  return std::to_string(static_cast<long long>(id));
}

}  // namespace vexari::runtime::bridge_numbers
