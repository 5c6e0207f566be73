// The media proxy's playlist rewrite, on any bytes an origin may send as a playlist (the first
// byte picks whether the playlist was redirected). Besides not crashing, for every input:
//  - lines stay lines: the rewrite never adds or removes a line break (a player reads a
//    playlist line by line), and never grows past its bound;
//  - tags and comments without attributes are kept byte for byte, as are relative
//    references of a playlist that was not redirected (lines that hold no other line end);
//  - every line that names an absolute http(s) address leads the player back to exactly
//    that address: the line becomes the loopback prefix followed by it, and the request
//    target the player sends for it ("/" + the rest after the proxy's authority) maps back to
//    the line's original text. Addresses that already name the proxy ("localhost:8998/") are
//    left out: those are refused as self-addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "media_proxy/av_player_reverse_proxy.h"
#include "media_proxy/hls_playlist.h"

using vexari::media_proxy::AVPlayerReverseProxy;
using vexari::media_proxy::HLSPlaylist;

namespace {

constexpr std::string_view kPrefix = AVPlayerReverseProxy::kLoopbackPrefix;
constexpr std::string_view kAuthority = "http://localhost:8998";
constexpr std::size_t kBound = 1 << 20;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1) {
    out.push_back(text.substr(from, at - from));
  }
  out.push_back(text.substr(from));
  return out;
}

bool startsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool redirected = data[0] & 1;
  const std::string playlist(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const auto base = vexari::platform::URL::parse("https://cdn.example/v/index.m3u8");
  const auto rewritten = HLSPlaylist::rewrite(playlist, &*base, redirected, kBound);
  if (!rewritten) {
    // Refused only when the result would not fit: each reference (a line, a value after an
    // '=', which at most three readers place apart) grows by at most the prefix and the base
    // address.
    std::size_t references = 1;
    for (const char c : playlist) references += c == '\n' || c == '\r' || c == '\0' ? 1 : c == '=' ? 3 : 0;
    if (playlist.size() + references * 128 < kBound) std::abort();
    return 0;
  }
  if (rewritten->size() > kBound) std::abort();
  const auto before = lines(playlist);
  const auto after = lines(*rewritten);
  if (before.size() != after.size()) std::abort();

  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string_view original = before[i];
    const bool tag = startsWith(original, "#");
    const bool oneLine = original.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
    const bool keeps = oneLine && (tag ? original.find('=') == std::string_view::npos
                                       : !redirected && original.find_first_of(":/") == std::string_view::npos);
    if (keeps && after[i] != original) std::abort();
    if (tag || !startsWith(original, "http") || original.find("localhost:8998/") != std::string_view::npos) continue;
    if (!oneLine || original.find_first_of(" \t\v\f") != std::string_view::npos) continue;
    const auto scheme = vexari::platform::URL::schemeOf(original);
    if (scheme != "http" && scheme != "https") continue;
    // What the player asks for when it loads the rewritten line: the path after the authority.
    if (after[i] != std::string(kPrefix) + std::string(original)) std::abort();
    const std::string target(after[i].substr(kAuthority.size()));
    if (AVPlayerReverseProxy::upstreamAddress(target) != original) std::abort();
  }
  return 0;
}
