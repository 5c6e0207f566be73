/*
 * Exports two fixed constants and no methods; each methodQueue call creates a new queue.
 */
#include "script_bridge/distribution_constants.h"

namespace vexari::script_bridge {

VEXARI_EXPORT_MODULE(RNConstant)

std::shared_ptr<platform::DispatchQueue> RNConstant::methodQueue() {
  return platform::DispatchQueue::create("com.kavsa_app");
}

script_bridge::Value RNConstant::constantsToExport() {
  return script_bridge::Value{{"channel", "self"}, {"via", "agent"}};
}

}  // namespace vexari::script_bridge
