// Media assets as the video view component sees them: the base kind, and the asset made from
// an address with its creation options.
//
// Threads: assets are immutable once made and safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/net/url.h"

namespace vexari::platform {

// A media asset. The base kind has no address (an asset composed in memory, say).
class AVAsset {
 public:
  virtual ~AVAsset() = default;
  // The asset's address, or nullptr when it was not made from one.
  virtual const platform::URL* URL() const { return nullptr; }
};

// An asset made from an address, with its creation options (cookies, header fields...).
class AVURLAsset : public AVAsset {
 public:
  using Options = std::map<std::string, std::string>;

  static std::shared_ptr<AVURLAsset> URLAssetWithURL(platform::URL url, Options options = {});

  const platform::URL* URL() const override { return &url_; }
  const Options& options() const { return options_; }

 private:
  AVURLAsset(platform::URL url, Options options) : url_(std::move(url)), options_(std::move(options)) {}
  platform::URL url_;
  Options options_;
};

}  // namespace vexari::platform
