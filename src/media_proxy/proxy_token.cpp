// The proxy's tokens: what each upstream request carries to show that this app sent it.
#include <algorithm>
#include <cstdio>

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/base/env.h"
#include "platform/formats/digest.h"
#include "platform/foundation/bundle.h"

namespace vexari::media_proxy {
namespace {

// A token is stamped this far ahead of the clock, so that an origin whose clock is a little
// ahead still takes it.
constexpr double kTokenOffsetSeconds = 120;

}  // namespace

platform::Status AVPlayerReverseProxy::checkConfiguration() {
  const auto& bundle = platform::Bundle::main();
  const auto key = bundle.buildSetting("VEXARI_PROXY_KEY");
  const auto id = bundle.buildSetting("VEXARI_PROXY_ID");
  const std::string how =
      "; configure with -DVEXARI_PROXY_KEY=<32 lower-case hex digits> -DVEXARI_PROXY_ID=<11 letters or "
      "digits> or set the environment variables of those names";
  const auto unavailable = [&](const char* why) {
    return platform::Status::unavailable(std::string("the media proxy cannot make tokens: ") + why + how);
  };
  if (!key) return unavailable("the build setting VEXARI_PROXY_KEY is not set");
  if (key->size() != 32 || key->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return unavailable("VEXARI_PROXY_KEY must be 32 lower-case hex digits");
  }
  if (!id) return unavailable("the build setting VEXARI_PROXY_ID is not set");
  if (id->size() != 11 || !std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      })) {
    return unavailable("VEXARI_PROXY_ID must be 11 ASCII letters or digits");
  }
  return {};
}

std::optional<std::string> AVPlayerReverseProxy::ccStringWithUrl(const std::string& url) {
  if (!checkConfiguration().ok()) return std::nullopt;
  const auto& bundle = platform::Bundle::main();
  const std::string key = *bundle.buildSetting("VEXARI_PROXY_KEY");
  const std::string id = *bundle.buildSetting("VEXARI_PROXY_ID");
  // One t for both texts; "%.0f" rounds to nearest, an exact half to the even neighbour.
  const double t = platform::Env::current().nowSecondsSince1970() + kTokenOffsetSeconds;
  char time[64];
  std::snprintf(time, sizeof time, "%.0f", t);
  const std::string inner = "md5|" + key + "|" + time + "|" + id + "|" + url;
  return "md5|" + std::string(time) + "|" + id + "|" + md5String(inner);
}

std::string AVPlayerReverseProxy::md5String(const std::string& text) {
  return platform::md5Hex(std::string_view(text.c_str()));  // up to the first NUL
}

}  // namespace vexari::media_proxy
