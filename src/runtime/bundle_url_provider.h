// The bundle locator: where the script bundle comes from. Unless a development-server
// location ("host:port") is stored in the settings under "jsLocation", the bundle is the app
// bundle's packaged "main.jsbundle" (or the fallback resource named by the caller).
//
// Threads: any.
#pragma once

#include <optional>
#include <string>

namespace vexari::runtime {

class BundleURLProvider {
 public:
  static constexpr const char* kLocationKey = "jsLocation";

  static BundleURLProvider& sharedSettings();

  // "http://<location>/<bundleRoot>.bundle?platform=ios&dev=true" with a development server
  // stored; otherwise the file URL of the packaged resource.
  std::optional<std::string> jsBundleURLForBundleRoot(const std::string& bundleRoot,
                                                      const std::optional<std::string>& fallbackResource);

  // The stored development-server location, when it is a valid "host[:port]".
  std::optional<std::string> jsLocation();
  void setJsLocation(const std::optional<std::string>& location);
};

}  // namespace vexari::runtime
