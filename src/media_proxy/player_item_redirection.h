// PlayerItemRedirection: sends every player item made from a remote address through the
// reverse proxy, so that its playlist and segment requests carry the authorisation token.
//
// Before `main` (once per process) the redirecting factory _cc_playerItemWithAsset is
// installed as the platform's player-item factory, and the platform's own factory is kept to
// make the items. Whoever asks AVPlayerItem::playerItemWithAsset for an item then gets a
// redirected one when the asset's address passes the redirection test: the proxy is
// restarted (stop, merge {X-VKT-API-AUTH: "text"}, start with the asset's host) and the item
// plays "http://localhost:8998/" followed by the address, joined as plain text. When the proxy
// cannot own both loopback addresses of its port (another program holds one), the item is a
// failed one that keeps the asset's own address, with an error that says so: no player is
// handed a loopback address that the other program would answer.
//
// Threads: the factory runs on the caller's thread (the video view calls it on the main
// thread). The merge takes effect there at once; the proxy runs the stop and the start later
// on the main queue, in that order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/media/av_player_item.h"

namespace vexari::media_proxy {

class PlayerItemRedirection {
 public:
  // The redirection test's texts.
  static constexpr const char* kScheme = "http";
  static constexpr const char* kLoopbackIPv4 = "http://127.0.0.1";
  static constexpr const char* kLoopbackHost = "http://localhost";
  static constexpr const char* kProgressiveSuffix = ".mp4";
  // The header merged into the proxy; the proxy replaces the value by the real token.
  static constexpr const char* kPlaceholderToken = "text";

  // True when an item for the address text `s` goes through the proxy: `s` is present and
  // not empty, holds "http", holds neither "http://127.0.0.1" nor "http://localhost", and
  // does not end with ".mp4". Every comparison is case-sensitive.
  static bool shouldRedirect(const std::optional<std::string>& s);

  // The redirecting factory. Assets that fail the test (an asset without an address
  // included) go to the platform's own factory unchanged.
  static std::shared_ptr<platform::AVPlayerItem> _cc_playerItemWithAsset(std::shared_ptr<platform::AVAsset> asset);

  // Installs the redirecting factory, exactly once per process; later calls do nothing. A
  // static initialiser of this library calls it before `main`. It also installs the header
  // store (AVPlayerItem::storeRequestHeaders): a video source's header fields are merged into
  // the proxy's stored headers through the same proxy operations.
  static void install();

  // The proxy operations the factory calls, in this order. They default to the shared
  // proxy; tests swap them to watch the order, and get the previous ones back.
  struct ProxyCalls {
    std::function<void()> stopPlayerProxy;
    std::function<void(const AVPlayerReverseProxy::HeaderMap&)> addHttpHeaders;
    std::function<void(std::optional<std::string> host)> startPlayerProxyWithReverseProxyHost;
    // Asked after the start: whether the proxy owns its port (empty: taken as OK).
    std::function<platform::Status()> listeningStatus;
  };
  static ProxyCalls exchangeProxyCalls(ProxyCalls replacement);
  static ProxyCalls sharedProxyCalls();
};

}  // namespace vexari::media_proxy
