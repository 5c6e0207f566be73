// Media items: addresses, assets and player items, as the video view component sees them.
//
// A player item is made from an asset by the class-level factory
// AVPlayerItem::playerItemWithAsset, which runs ONE process-wide, replaceable
// implementation. A hook installs its own with exchangePlayerItemFactory and keeps the one it
// replaced to reach the platform's own factory (the same pattern as the presentation slot in
// ui.h).
//
// Threads: URL, assets and items are immutable once made and safe to share between threads.
// The factory is called on the main thread by the video view; the implementation slot may be
// exchanged from a static initialiser before `main` and is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexari::platform {

// An absolute address: the text it was made from and its host part.
class URL {
 public:
  // Nothing when `text` is not an absolute address (no scheme, spaces or control
  // characters, a malformed authority).
  static std::optional<URL> URLWithString(std::string_view text);

  // The text the address was made from, unchanged.
  const std::string& absoluteString() const { return absoluteString_; }
  // The lower-case scheme ("https", "file").
  const std::string& scheme() const { return scheme_; }
  // The host, without brackets for IPv6 literals; nothing when the address has none
  // ("file:///tmp/a.m3u8").
  const std::optional<std::string>& host() const { return host_; }

 private:
  std::string absoluteString_;
  std::string scheme_;
  std::optional<std::string> host_;
};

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

// What a player plays: an asset, fixed when the item is made.
class AVPlayerItem {
 public:
  using FactoryImplementation = std::function<std::shared_ptr<AVPlayerItem>(std::shared_ptr<AVAsset> asset)>;

  // The factory every caller uses: runs the current implementation. Nothing for a null asset.
  static std::shared_ptr<AVPlayerItem> playerItemWithAsset(std::shared_ptr<AVAsset> asset);

  // The platform's own factory: an item for exactly the given asset.
  static std::shared_ptr<AVPlayerItem> platformPlayerItemWithAsset(std::shared_ptr<AVAsset> asset);

  // Replaces the process-wide factory implementation and answers the one it replaced.
  static FactoryImplementation exchangePlayerItemFactory(FactoryImplementation replacement);

  const std::shared_ptr<AVAsset>& asset() const { return asset_; }
  // The absolute text of the asset's address, or nothing for an asset without one.
  std::optional<std::string> URLString() const;

 private:
  explicit AVPlayerItem(std::shared_ptr<AVAsset> asset) : asset_(std::move(asset)) {}
  std::shared_ptr<AVAsset> asset_;
};

}  // namespace vexari::platform
