/*
 * Parses absolute addresses, taking the scheme from urlScheme and the host from libcurl, and makes
 * assets and player items. Items made by playerItemWithAsset run whichever implementation the
 * process-wide factory slot holds; exchangePlayerItemFactory swaps it under the slot's mutex,
 * answering the previous one so a hook can call through.
 */
#include "platform/media/av_foundation.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/net/url_text.h"

namespace vexari::platform {
namespace {

struct FactorySlot {
  std::mutex mu;
  AVPlayerItem::FactoryImplementation impl = &AVPlayerItem::platformPlayerItemWithAsset;
};

FactorySlot& factorySlot() {
  static FactorySlot* slot = new FactorySlot();  // exchanged from static initialisers; never destroyed
  return *slot;
}

// The host part as libcurl's URL parser reads it, or nothing when the address has none.
// Answers false when the text does not parse as an address at all.
bool parseHost(const std::string& text, std::optional<std::string>* host) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl does not fetch still parse, so their host is
  // read too.
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    char* h = nullptr;
    // A missing or empty host leaves *host unset while the text still counts as an address.
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr && h[0] != '\0') {
      std::string value = h;
      // Brackets of an IPv6 literal are dropped: "[::1]" becomes "::1".
      if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
      *host = std::move(value);
    }
    curl_free(h);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  std::optional<std::string> scheme = urlScheme(text);  // also refuses spaces and control characters
  if (!scheme) return std::nullopt;
  URL url;
  url.absoluteString_ = std::string(text);
  url.scheme_ = std::move(*scheme);
  if (!parseHost(url.absoluteString_, &url.host_)) return std::nullopt;
  return url;
}

std::shared_ptr<AVURLAsset> AVURLAsset::URLAssetWithURL(platform::URL url, Options options) {
  return std::shared_ptr<AVURLAsset>(new AVURLAsset(std::move(url), std::move(options)));
}

std::shared_ptr<AVPlayerItem> AVPlayerItem::playerItemWithAsset(std::shared_ptr<AVAsset> asset) {
  FactoryImplementation impl;
  {
    auto& slot = factorySlot();
    std::lock_guard lock(slot.mu);
    // Copied under the lock and run after it, so an implementation that itself calls the factory
    // or exchanges the slot does not block on the mutex.
    impl = slot.impl;
  }
  return impl(std::move(asset));
}

std::shared_ptr<AVPlayerItem> AVPlayerItem::platformPlayerItemWithAsset(std::shared_ptr<AVAsset> asset) {
  // A null asset gives a null item.
  if (!asset) return nullptr;
  return std::shared_ptr<AVPlayerItem>(new AVPlayerItem(std::move(asset)));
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
