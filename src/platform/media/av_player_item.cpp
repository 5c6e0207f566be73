/*
 * Keeps two process-wide, mutex-guarded slots: the player item factory and the store for request
 * header fields. Each reader copies the slot's function under the lock and calls it after, and
 * each exchange swaps a replacement in and answers the old one, so a hook can chain to it. Items
 * carry a Status that is OK unless made as failed.
 */
#include "platform/media/av_player_item.h"

#include <mutex>

#include "platform/base/no_destructor.h"

namespace vexari::platform {
namespace {

struct FactorySlot {
  std::mutex mu;
  AVPlayerItem::FactoryImplementation impl = &AVPlayerItem::platformPlayerItemWithAsset;
};

FactorySlot& factorySlot() {
  static NoDestructor<FactorySlot> slot;  // exchanged from static initialisers
  return *slot;
}

struct HeaderStoreSlot {
  std::mutex mu;
  // Empty until a store is installed, so storeRequestHeaders does nothing by default.
  AVPlayerItem::HeaderStore impl;
};

HeaderStoreSlot& headerStoreSlot() {
  static NoDestructor<HeaderStoreSlot> slot;  // exchanged from static initialisers
  return *slot;
}

}  // namespace

void AVPlayerItem::storeRequestHeaders(const AVURLAsset::Options& headers) {
  HeaderStore impl;
  {
    auto& slot = headerStoreSlot();
    std::lock_guard lock(slot.mu);
    impl = slot.impl;
  }
  // Called outside the lock, so a store that itself exchanges the slot does not block; empty maps
  // never reach it.
  if (impl && !headers.empty()) impl(headers);
}

AVPlayerItem::HeaderStore AVPlayerItem::exchangeHeaderStore(HeaderStore replacement) {
  auto& slot = headerStoreSlot();
  std::lock_guard lock(slot.mu);
  std::swap(slot.impl, replacement);
  return replacement;
}

std::shared_ptr<AVPlayerItem> AVPlayerItem::playerItemWithAsset(std::shared_ptr<AVAsset> asset) {
  FactoryImplementation impl;
  {
    auto& slot = factorySlot();
    std::lock_guard lock(slot.mu);
    impl = slot.impl;
  }
  return impl(std::move(asset));
}

std::shared_ptr<AVPlayerItem> AVPlayerItem::platformPlayerItemWithAsset(std::shared_ptr<AVAsset> asset) {
  if (!asset) return nullptr;
  return std::shared_ptr<AVPlayerItem>(new AVPlayerItem(std::move(asset), Status()));
}

std::shared_ptr<AVPlayerItem> AVPlayerItem::failedPlayerItemWithAsset(std::shared_ptr<AVAsset> asset, Status error) {
  // A null asset or an OK status gives no item, so every failed item carries a real error.
  if (!asset || error.ok()) return nullptr;
  return std::shared_ptr<AVPlayerItem>(new AVPlayerItem(std::move(asset), std::move(error)));
}

AVPlayerItem::FactoryImplementation AVPlayerItem::exchangePlayerItemFactory(FactoryImplementation replacement) {
  auto& slot = factorySlot();
  std::lock_guard lock(slot.mu);
  std::swap(slot.impl, replacement);
  return replacement;
}

std::optional<std::string> AVPlayerItem::URLString() const {
  const platform::URL* url = asset_ ? asset_->URL() : nullptr;
  if (url == nullptr) return std::nullopt;
  return url->absoluteString();
}

}  // namespace vexari::platform
