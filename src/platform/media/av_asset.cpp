/*
 * Builds address-made assets through a factory that wraps each in a shared pointer.
 */
#include "platform/media/av_asset.h"

namespace vexari::platform {

std::shared_ptr<AVURLAsset> AVURLAsset::URLAssetWithURL(platform::URL url, Options options) {
  return std::shared_ptr<AVURLAsset>(new AVURLAsset(std::move(url), std::move(options)));
}

}  // namespace vexari::platform
