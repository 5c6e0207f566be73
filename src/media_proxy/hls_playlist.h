// HLSPlaylist: how the media proxy tells a playlist from media, and how it rewrites one so that
// every address the player will fetch from it leads back through the proxy.
//
// The rewrite touches addresses only, and every address a player could fetch from the
// playlist leads back through the proxy afterwards:
// - reference lines (neither tags nor comments), and URI attributes of "#EXT-X-" tags
//   (EXT-X-KEY, EXT-X-MAP, EXT-X-MEDIA, EXT-X-I-FRAME-STREAM-INF, EXT-X-PART, …):
//   - absolute http or https (any letter case, and the nested forms a player fetches over
//     http, "crypto+http:", "crypto:", "httpproxy:"): the loopback prefix is put in front of
//     the text as written, so an ordinary playlist comes out byte for byte as prefix + address;
//   - network-path ("//cdn.example/a.ts") and root-relative ("/v/a.ts"): resolved against the
//     playlist's final address (after redirects), then prefixed; a player would otherwise
//     resolve them against the proxy's own address, or, for a network path, go to that host;
//   - relative ("seg1.ts"): kept, since the player resolves it against the proxied playlist
//     address and so comes back through the proxy; but when the playlist was redirected, the
//     player's base is the address it asked for, not the final one, so relative references
//     are then resolved against the final address and prefixed too;
//   - any other scheme (data:, skd:) and references that do not resolve: kept;
// - every other attribute value of an "#EXT-X-" tag that is an absolute http(s) address or a
//   network path (EXT-X-DEFINE's VALUE, EXT-X-CONTENT-STEERING's SERVER-URI,
//   EXT-X-DATERANGE's X-ASSET-URI, EXT-X-SESSION-DATA's VALUE, …): prefixed the same way.
// Attribute lists are read as the players read them, not only as the format defines them:
// unquoted values (URI=http://…), blanks around names (", URI=…"), a blank alone between
// attributes, backslash escapes in quoted values (libavformat), and GStreamer's way of
// finding an attribute's end; a value any of those readers finds is rewritten. Lines end at
// LF, CR or NUL, as libavformat reads them. Titles, comments and every byte that is not part
// of a rewritten reference (non-UTF-8 bytes, CR LF line ends) pass unchanged.
//
// Values; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url.h"

namespace vexari::media_proxy {

class HLSPlaylist {
 public:
  // Whether the upstream answer is a playlist: ".m3u8" anywhere in the address (as the
  // player-facing rule has always had it), or a Content-Type of an HLS playlist
  // (application/vnd.apple.mpegurl, application/x-mpegurl, audio/mpegurl, audio/x-mpegurl,
  // any letter case) whatever the address. A ".m3u8" that stands only in the query is not
  // enough when the Content-Type says the answer is media (video/…, audio/…).
  static bool isPlaylist(std::string_view address, const std::optional<std::string>& contentType);
  // Whether the address alone marks a playlist (".m3u8" in it): such requests are fetched
  // whole, without the player's Range.
  static bool addressNamesPlaylist(std::string_view address);

  // The playlist with its URI references rewritten (see above). `finalAddress` is where the
  // playlist came from after redirects (nothing: root-relative and network-path references
  // cannot be resolved and are kept), `redirected` whether that differs from the address
  // asked for. Nothing when the result would be larger than `maxBytes`: memory never holds
  // more than that.
  static std::optional<std::string> rewrite(std::string_view playlist, const platform::URL* finalAddress,
                                            bool redirected, std::size_t maxBytes);
  // The same, with the final address as text, read only if a reference needs it.
  static std::optional<std::string> rewrite(std::string_view playlist, std::string_view finalAddress, bool redirected,
                                            std::size_t maxBytes);
};

}  // namespace vexari::media_proxy
