// The media proxy's playlist rewrite, on any bytes an origin may send as a playlist. Besides
// not crashing, for every input:
//  - the rewrite inserts the loopback prefix before each "http" and changes nothing else:
//    the length grows by the prefix once per occurrence, and the line breaks stay where they
//    were (a player reads a playlist line by line);
//  - every rewritten line that names an http(s) address leads the player back to exactly
//    that address: the request target the player sends for it ("/" + the rest after the
//    proxy's authority) maps to the line's original text. Addresses that already name the
//    proxy ("localhost:8998/") are left out: those are refused as self-addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "media_proxy/av_player_reverse_proxy.h"

using vexari::media_proxy::AVPlayerReverseProxy;

namespace {

constexpr std::string_view kPrefix = AVPlayerReverseProxy::kLoopbackPrefix;
constexpr std::string_view kAuthority = "http://localhost:8998";

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) n += text.compare(i, needle.size(), needle) == 0;
  return n;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1) {
    out.push_back(text.substr(from, at - from));
  }
  out.push_back(text.substr(from));
  return out;
}

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string playlist(reinterpret_cast<const char*>(data), size);
  const std::string rewritten = AVPlayerReverseProxy::rewritePlaylist(playlist);

  if (rewritten.size() != playlist.size() + kPrefix.size() * count(playlist, "http")) std::abort();
  const auto before = lines(playlist);
  const auto after = lines(rewritten);
  if (before.size() != after.size()) std::abort();

  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string_view original = before[i];
    if (!startsWith(original, "http") || original.find("localhost:8998/") != std::string_view::npos) continue;
    // What the player asks for when it loads the rewritten line: the path after the authority.
    if (!startsWith(after[i], kPrefix)) std::abort();
    const std::string target(after[i].substr(kAuthority.size()));
    if (AVPlayerReverseProxy::upstreamAddress(target) != original) std::abort();
  }
  return 0;
}
