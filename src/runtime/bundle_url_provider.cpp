#include "runtime/bundle_url_provider.h"

#include <cctype>

#include "platform/foundation/bundle.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/url.h"
#include "platform/net/url_text.h"

namespace vexari::runtime {
namespace {

// A host name, IPv4 address or bracketed IPv6 address, with an optional port: nothing that
// could change the path or add credentials to the address built from it (no '/', '?', '#',
// '@' or '%'), and an authority the URL reader takes (a numeric port, a whole IPv6 literal).
bool isHostAndPort(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return false;
  }
  const auto url = platform::URL::parse("http://" + s + "/");
  return url.ok() && url->host().has_value();
}

}  // namespace

BundleURLProvider& BundleURLProvider::sharedSettings() {
  static BundleURLProvider provider;
  return provider;
}

std::optional<std::string> BundleURLProvider::jsLocation() {
  auto location = platform::UserDefaults::standard().stringForKey(kLocationKey);
  if (!location || location->empty()) return std::nullopt;
  if (!isHostAndPort(*location)) {
    platform::SystemLog::write("ignoring the development-server location \"" + *location +
                               "\" in the settings: it must be host:port");
    return std::nullopt;
  }
  return location;
}

void BundleURLProvider::setJsLocation(const std::optional<std::string>& location) {
  if (location) {
    (void)platform::UserDefaults::standard().setObject(kLocationKey, *location);  // a failure is logged there
  } else {
    (void)platform::UserDefaults::standard().removeObject(kLocationKey);  // a failure is logged there
  }
}

std::optional<std::string> BundleURLProvider::jsBundleURLForBundleRoot(
    const std::string& bundleRoot, const std::optional<std::string>& fallbackResource) {
  if (auto location = jsLocation()) {
    return "http://" + *location + "/" + bundleRoot + ".bundle?platform=ios&dev=true";
  }
  const std::string resource = fallbackResource.value_or("main");
  const auto path = platform::Bundle::main().bundlePath() / (resource + ".jsbundle");
  // A missing file is reported when the root view loads it, naming this path.
  return platform::fileURLForPath(std::filesystem::absolute(path).string());
}

}  // namespace vexari::runtime
