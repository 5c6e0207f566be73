/*
 * Builds the module registry from the registered module classes with a hook that hands the shared
 * context to any module that is a BridgeModule.
 */
#include "runtime/bridge/bridge_context.h"

namespace vexari::runtime {

std::shared_ptr<script_bridge::ModuleRegistry> makeModuleRegistry(const std::shared_ptr<BridgeContext>& context) {
  return std::make_shared<script_bridge::ModuleRegistry>(script_bridge::ModuleRegistry::moduleClasses(),
                                                         [&context](script_bridge::NativeModule& module) {
                                                           // dynamic_cast yields null for modules that are not
                                                           // BridgeModules, which are left alone.
                                                           if (auto* aware = dynamic_cast<BridgeModule*>(&module))
                                                             aware->setBridgeContext(context);
                                                         });
}

}  // namespace vexari::runtime
