/*
 * Builds the Platform constants from uname each time they are asked for, falling back to fixed
 * names when uname fails.
 */
#include "runtime/modules/platform_constants.h"

#include <sys/utsname.h>

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(PlatformConstants)

script_bridge::Value PlatformConstants::constantsToExport() {
  struct utsname names {};
  // uname returns 0 on success; otherwise names stays zeroed and "unknown" and "Linux" are used.
  const bool known = ::uname(&names) == 0;
  return script_bridge::Value{
      {"forceTouchAvailable", false},
      {"interfaceIdiom", "pad"},
      {"isTesting", false},
      {"isDisableAnimations", false},
      {"isMacCatalyst", false},
      {"osVersion", known ? names.release : "unknown"},
      {"systemName", known ? names.sysname : "Linux"},
      {"reactNativeVersion",
       {{"major", kReactNativeMajor},
        {"minor", kReactNativeMinor},
        {"patch", kReactNativePatch},
        {"prerelease", nullptr}}},
  };
}

}  // namespace vexari::runtime
