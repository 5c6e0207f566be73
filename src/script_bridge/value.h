// The script value: what crosses between scripts and native code.
//
// A value, safe to copy and to hand between threads.
#pragma once

#include <nlohmann/json.hpp>

namespace vexari::script_bridge {

// A script value: null, boolean, number, text, list, or string-keyed map (keys in order).
using Value = nlohmann::ordered_json;

}  // namespace vexari::script_bridge
