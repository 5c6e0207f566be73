/*
 * Registers Orientation as an exported module, defines its shared mask starting at every
 * orientation but upside-down, and lists the five lock methods scripts may call, each of which
 * replaces that mask.
 */
#include "runtime/orientation.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(Orientation)

std::atomic<int> Orientation::mask_{Orientation::kAllButUpsideDown};

std::vector<script_bridge::MethodDescriptor> Orientation::exportedMethods() {
  using script_bridge::exportMethod;
  return {
      exportMethod("", "lockToPortrait", &Orientation::lockToPortrait),
      exportMethod("", "lockToLandscape", &Orientation::lockToLandscape),
      exportMethod("", "lockToLandscapeLeft", &Orientation::lockToLandscapeLeft),
      exportMethod("", "lockToLandscapeRight", &Orientation::lockToLandscapeRight),
      exportMethod("", "unlockAllOrientations", &Orientation::unlockAllOrientations),
  };
}

}  // namespace vexari::runtime
