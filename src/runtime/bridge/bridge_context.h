// What the runtime hands the modules that need more than their method calls: where the bundle
// came from, the launch options, what the bundle turned out to be, and the engine-thread
// timer table the Timing module fills.
//
// Threads: bundleURL and launchOptions are set before the runtime starts and only read after;
// developmentBundle and reactNative are set on the engine thread once the bundle ran and read
// from any thread; `timers` belongs to the engine thread (see TimerTable).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "runtime/bridge/timer_table.h"
#include "script_bridge/module_registry.h"

namespace vexari::runtime {

struct BridgeContext {
  std::optional<std::string> bundleURL;
  script_bridge::Value launchOptions;
  // The bundle ran and set up React Native's bridge; it is a development bundle (__DEV__).
  std::atomic<bool> reactNative{false};
  std::atomic<bool> developmentBundle{false};
  std::shared_ptr<TimerTable> timers = std::make_shared<TimerTable>();
};

// A module that wants the context: the registry made by makeModuleRegistry hands it over
// before the module's queue and constants are read, and every ScriptRuntime hands its own to
// the modules of its registry when it starts.
class BridgeModule {
 public:
  virtual ~BridgeModule() = default;
  virtual void setBridgeContext(const std::shared_ptr<BridgeContext>& context) = 0;
};

// One instance of every registered module, each BridgeModule given `context` first.
std::shared_ptr<script_bridge::ModuleRegistry> makeModuleRegistry(const std::shared_ptr<BridgeContext>& context);

}  // namespace vexari::runtime
