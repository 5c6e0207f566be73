// AVPlayerItem: what a player plays, an asset fixed when the item is made.
//
// A player item is made from an asset by the class-level factory
// AVPlayerItem::playerItemWithAsset, which runs ONE process-wide, replaceable
// implementation. A hook installs its own with exchangePlayerItemFactory and keeps the one it
// replaced to reach the platform's own factory (the same pattern as the presentation slot in
// ui.h).
//
// Threads: items are immutable once made and safe to share between threads. The factory is
// called on the main thread by the video view; the implementation slot may be exchanged from
// a static initialiser before `main` and is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/status.h"
#include "platform/media/av_asset.h"

namespace vexari::platform {

class AVPlayerItem {
 public:
  using FactoryImplementation = std::function<std::shared_ptr<AVPlayerItem>(std::shared_ptr<AVAsset> asset)>;

  // The factory every caller uses: runs the current implementation. Nothing for a null asset.
  static std::shared_ptr<AVPlayerItem> playerItemWithAsset(std::shared_ptr<AVAsset> asset);

  // The platform's own factory: an item for exactly the given asset.
  static std::shared_ptr<AVPlayerItem> platformPlayerItemWithAsset(std::shared_ptr<AVAsset> asset);

  // An item for `asset` that failed before it could play, for a factory that cannot make a
  // playable one (`error` must not be OK): every player refuses it with that error.
  static std::shared_ptr<AVPlayerItem> failedPlayerItemWithAsset(std::shared_ptr<AVAsset> asset, Status error);

  // Replaces the process-wide factory implementation and answers the one it replaced.
  static FactoryImplementation exchangePlayerItemFactory(FactoryImplementation replacement);

  // Header fields a video source asks to have sent with every request of its stream (a
  // script's requestHeaders). A view calls storeRequestHeaders before it asks the factory for
  // the item: the process-wide store (by default none; the media proxy installs its stored
  // header map, into which the fields are merged) keeps them for streams the factory sends
  // elsewhere. Safe from any thread.
  using HeaderStore = std::function<void(const AVURLAsset::Options& headers)>;
  static void storeRequestHeaders(const AVURLAsset::Options& headers);
  // Replaces the store and answers the one it replaced.
  static HeaderStore exchangeHeaderStore(HeaderStore replacement);

  const std::shared_ptr<AVAsset>& asset() const { return asset_; }
  // The absolute text of the asset's address, or nothing for an asset without one.
  std::optional<std::string> URLString() const;
  // OK, or why the item cannot be played (failedPlayerItemWithAsset).
  const Status& error() const { return error_; }

 private:
  AVPlayerItem(std::shared_ptr<AVAsset> asset, Status error) : asset_(std::move(asset)), error_(std::move(error)) {}
  std::shared_ptr<AVAsset> asset_;
  Status error_;
};

}  // namespace vexari::platform
