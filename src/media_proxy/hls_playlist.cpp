#include "media_proxy/hls_playlist.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/net/header_fields.h"

namespace vexari::media_proxy {
namespace {

constexpr std::string_view kPlaylistMarker = ".m3u8";
constexpr std::string_view kTagPrefix = "#EXT-X-";
constexpr std::string_view kURIAttribute = "URI";
constexpr std::array<std::string_view, 4> kPlaylistTypes = {"application/vnd.apple.mpegurl", "application/x-mpegurl",
                                                            "audio/mpegurl", "audio/x-mpegurl"};

// The media type of a Content-Type value, lower-cased, without parameters or blanks.
std::string mediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.front())))
    contentType.remove_prefix(1);
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.back())))
    contentType.remove_suffix(1);
  std::string out(contentType);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes the playlist out piece by piece, refusing to grow past its bound.
class Output {
 public:
  Output(std::size_t expected, std::size_t maxBytes) : max_(maxBytes) { text_.reserve(std::min(expected, maxBytes)); }
  bool append(std::string_view piece) {
    if (piece.size() > max_ - text_.size()) return false;
    // Grown by doubling, as a string would, but never past the bound.
    if (text_.size() + piece.size() > text_.capacity()) {
      text_.reserve(std::min(max_, std::max(text_.size() + piece.size(), 2 * text_.capacity())));
    }
    text_.append(piece);
    return true;
  }
  std::string take() { return std::move(text_); }

 private:
  const std::size_t max_;
  std::string text_;
};

// The text that stands for `reference` in the rewritten playlist, or nothing to keep it.
std::optional<std::string> rewriteReference(std::string_view reference, const platform::URL* base, bool redirected) {
  if (reference.empty()) return std::nullopt;
  if (const auto scheme = platform::URL::schemeOf(reference)) {
    if (*scheme != "http" && *scheme != "https") return std::nullopt;  // data:, skd:, …
    return AVPlayerReverseProxy::kLoopbackPrefix + std::string(reference);
  }
  const bool fromRoot = reference.front() == '/';  // root-relative or network-path
  if ((!fromRoot && !redirected) || base == nullptr) return std::nullopt;
  const platform::Result<platform::URL> resolved = base->resolve(reference);
  if (!resolved) return std::nullopt;
  return AVPlayerReverseProxy::kLoopbackPrefix + resolved->absoluteString();
}

// Writes `reference` rewritten (or as it is).
bool writeReference(Output& out, std::string_view reference, const platform::URL* base, bool redirected) {
  const std::optional<std::string> rewritten = rewriteReference(reference, base, redirected);
  return out.append(rewritten ? std::string_view(*rewritten) : reference);
}

// Writes a tag line, rewriting the value of each quoted URI attribute. The attribute list is
// walked as the playlist format defines it (NAME=value, values quoted or not, separated by
// commas), so a "URI=" inside another attribute's quoted value is not taken for one.
bool writeTag(Output& out, std::string_view line, const platform::URL* base, bool redirected) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return out.append(line);
  std::size_t at = colon + 1;
  if (!out.append(line.substr(0, at))) return false;
  while (at < line.size()) {
    const std::size_t equals = line.find('=', at);
    if (equals == std::string_view::npos) break;
    const std::string_view name = line.substr(at, equals - at);
    std::size_t end;
    if (equals + 1 < line.size() && line[equals + 1] == '"') {
      const std::size_t close = line.find('"', equals + 2);
      if (close == std::string_view::npos) break;
      if (name == kURIAttribute) {
        if (!out.append(line.substr(at, equals + 2 - at)) ||
            !writeReference(out, line.substr(equals + 2, close - equals - 2), base, redirected) || !out.append("\"")) {
          return false;
        }
        at = close + 1;
      }
      end = close + 1;
    } else {
      end = std::min(line.find(',', equals), line.size());
    }
    if (end >= at && !out.append(line.substr(at, end - at))) return false;
    at = std::max(at, end);
    if (at >= line.size() || line[at] != ',') break;
    if (!out.append(",")) return false;
    ++at;
  }
  return out.append(line.substr(std::min(at, line.size())));
}

}  // namespace

bool HLSPlaylist::addressNamesPlaylist(std::string_view address) {
  return address.find(kPlaylistMarker) != std::string_view::npos;
}

bool HLSPlaylist::isPlaylist(std::string_view address, const std::optional<std::string>& contentType) {
  const std::string type = contentType ? mediaType(*contentType) : "";
  if (std::find(kPlaylistTypes.begin(), kPlaylistTypes.end(), type) != kPlaylistTypes.end()) return true;
  const std::size_t marker = address.find(kPlaylistMarker);
  if (marker == std::string_view::npos) return false;
  const bool onlyInQuery = address.find('?') < marker;
  const bool saysMedia = type.rfind("video/", 0) == 0 || type.rfind("audio/", 0) == 0;
  return !(onlyInQuery && saysMedia);
}

std::optional<std::string> HLSPlaylist::rewrite(std::string_view playlist, const platform::URL* finalAddress,
                                                bool redirected, std::size_t maxBytes) {
  Output out(playlist.size() + playlist.size() / 4, maxBytes);
  std::size_t from = 0;
  while (from <= playlist.size()) {
    const std::size_t newline = playlist.find('\n', from);
    const std::size_t next = newline == std::string_view::npos ? playlist.size() : newline;
    std::string_view line = playlist.substr(from, next - from);
    std::string_view ending = playlist.substr(next, newline == std::string_view::npos ? 0 : 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = playlist.substr(next - 1, ending.size() + 1);
    }
    const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
    bool written;
    if (blank) {
      written = out.append(line);
    } else if (line.front() == '#') {
      written = line.substr(0, kTagPrefix.size()) == kTagPrefix ? writeTag(out, line, finalAddress, redirected)
                                                                : out.append(line);  // a comment or #EXTINF
    } else {
      written = writeReference(out, line, finalAddress, redirected);
    }
    if (!written || !out.append(ending)) return std::nullopt;
    if (newline == std::string_view::npos) break;
    from = newline + 1;
  }
  return out.take();
}

}  // namespace vexari::media_proxy
