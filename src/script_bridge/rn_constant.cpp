/*
 * Gives scripts two fixed string constants; each methodQueue call creates a new queue with the
 * same label.
 */
#include "script_bridge/rn_constant.h"

namespace vexari {

VEXARI_EXPORT_MODULE(RNConstant)

std::shared_ptr<platform::DispatchQueue> RNConstant::methodQueue() {
  return platform::DispatchQueue::create("com.kavsa_app");
}

bridge::Value RNConstant::constantsToExport() {
  return bridge::Value{{"channel", "self"}, {"via", "agent"}};
}

}  // namespace vexari
