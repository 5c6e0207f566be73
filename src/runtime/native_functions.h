// The native object that the prelude builds the scripts' globals on: log, reportError,
// startTimer, and the calls of native methods (call, callWithCallback, callPromise: one entry
// point that differs only in the completion it makes), with the modules' configuration.
//
// Threads: the engine thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include "script_bridge/module_registry.h"

namespace vexari::runtime {

// The class of the native object; an object of it has its Engine as private data. The
// caller releases the class.
JSClassRef createNativeClass();

// What the prelude reads as the native object's moduleConfig: for each module its name, its
// methods with their form ("plain", "callback" or "promise") and its constants.
script_bridge::Value moduleConfig(const script_bridge::ModuleRegistry& registry);

}  // namespace vexari::runtime
