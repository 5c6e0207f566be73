#include "media_proxy/player_item_redirection.h"

#include <mutex>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/base/no_destructor.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::media_proxy {
namespace {

using platform::AVAsset;
using platform::AVPlayerItem;
using platform::AVURLAsset;

// The platform's own factory, handed back by the exchange at installation.
AVPlayerItem::FactoryImplementation& originalFactory() {
  static platform::NoDestructor<AVPlayerItem::FactoryImplementation> factory;  // set before main
  return *factory;
}

struct ProxyCallsSlot {
  platform::Mutex mu;
  PlayerItemRedirection::ProxyCalls calls VEXARI_GUARDED_BY(mu) = PlayerItemRedirection::sharedProxyCalls();
};

ProxyCallsSlot& proxyCallsSlot() {
  static platform::NoDestructor<ProxyCallsSlot> slot;  // used from static initialisers
  return *slot;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::shared_ptr<AVPlayerItem> platformFactory(std::shared_ptr<AVAsset> asset) {
  const auto& original = originalFactory();
  if (original) return original(std::move(asset));
  return AVPlayerItem::platformPlayerItemWithAsset(std::move(asset));
}

// Installed when this library is loaded, before main.
const bool gInstalled = (PlayerItemRedirection::install(), true);

}  // namespace

bool PlayerItemRedirection::shouldRedirect(const std::optional<std::string>& s) {
  if (!s || s->empty()) return false;
  if (s->find(kScheme) == std::string::npos) return false;
  if (s->find(kLoopbackIPv4) != std::string::npos) return false;
  if (s->find(kLoopbackHost) != std::string::npos) return false;
  return !endsWith(*s, kProgressiveSuffix);
}

std::shared_ptr<AVPlayerItem> PlayerItemRedirection::_cc_playerItemWithAsset(std::shared_ptr<AVAsset> asset) {
  const platform::URL* url = asset ? asset->URL() : nullptr;
  const std::optional<std::string> s = url ? std::optional<std::string>(url->absoluteString()) : std::nullopt;
  if (!shouldRedirect(s)) return platformFactory(std::move(asset));

  ProxyCalls calls;
  {
    auto& slot = proxyCallsSlot();
    platform::MutexLock lock(slot.mu);
    calls = slot.calls;
  }
  calls.stopPlayerProxy();
  calls.addHttpHeaders({{AVPlayerReverseProxy::kAuthHeader, kPlaceholderToken}});
  calls.startPlayerProxyWithReverseProxyHost(url->host());
  if (const platform::Status listening = calls.listeningStatus ? calls.listeningStatus() : platform::Status();
      !listening.ok()) {
    return platform::AVPlayerItem::failedPlayerItemWithAsset(
        std::move(asset),
        platform::Status::unavailable("cannot play \"" + *s + "\" through the media proxy: " + listening.message()));
  }

  // Plain concatenation, no escaping: the proxy takes the real address back by removing
  // the prefix. The given asset's options (cookies, say) are not carried over.
  std::optional<platform::URL> redirected =
      platform::URL::URLWithString(std::string(AVPlayerReverseProxy::kLoopbackPrefix) + *s);
  if (!redirected) return platformFactory(std::move(asset));  // unreachable: s parsed as an address
  return platformFactory(AVURLAsset::URLAssetWithURL(std::move(*redirected)));
}

void PlayerItemRedirection::install() {
  static platform::OnceToken token;
  std::call_once(token, [] {
    originalFactory() = AVPlayerItem::exchangePlayerItemFactory(&PlayerItemRedirection::_cc_playerItemWithAsset);
    // A video source's own header fields join the proxy's stored ones, which every redirected
    // request carries (the token header is merged by each redirection after them, so a source
    // cannot replace it).
    AVPlayerItem::exchangeHeaderStore([](const AVURLAsset::Options& headers) {
      ProxyCalls calls;
      {
        auto& slot = proxyCallsSlot();
        platform::MutexLock lock(slot.mu);
        calls = slot.calls;
      }
      calls.addHttpHeaders(headers);
    });
  });
}

PlayerItemRedirection::ProxyCalls PlayerItemRedirection::sharedProxyCalls() {
  return ProxyCalls{
      [] { AVPlayerReverseProxy::shared()->stopPlayerProxy(); },
      [](const AVPlayerReverseProxy::HeaderMap& headers) { AVPlayerReverseProxy::shared()->addHttpHeaders(&headers); },
      [](std::optional<std::string> host) {
        AVPlayerReverseProxy::shared()->startPlayerProxyWithReverseProxyHost(std::move(host));
      },
      [] { return AVPlayerReverseProxy::shared()->listeningStatus(); },
  };
}

PlayerItemRedirection::ProxyCalls PlayerItemRedirection::exchangeProxyCalls(ProxyCalls replacement) {
  auto& slot = proxyCallsSlot();
  platform::MutexLock lock(slot.mu);
  std::swap(slot.calls, replacement);
  return replacement;
}

}  // namespace vexari::media_proxy
