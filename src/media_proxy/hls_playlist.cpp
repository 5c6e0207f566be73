#include "media_proxy/hls_playlist.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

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

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The number of blanks `text` starts with.
std::size_t leadingBlanks(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isBlank(text[n])) ++n;
  return n;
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

// Where a player starts reading a value of a tag's attribute list: [begin, end) of the line.
// `text` is the value as that player reads it (it differs from the line's bytes only where
// backslash escapes were undone).
struct ValueStart {
  std::size_t begin;
  std::size_t end;
  bool uri;  // the attribute is named URI
  std::string text;
};

// The attribute lists as the three readers we know walk them. They disagree on malformed
// lists, and a player fetches what its own reader finds, so every value any of them finds
// is rewritten.
//
// 1. The playlist format's grammar, with blanks around names allowed: NAME=value separated by
//    commas, a quoted value running to the next quote.
void listValues(std::string_view line, std::size_t from, std::vector<ValueStart>& out) {
  while (from < line.size()) {
    const std::size_t equals = line.find('=', from);
    if (equals == std::string_view::npos) return;
    const bool uri = trimBlanks(line.substr(from, equals - from)) == kURIAttribute;
    std::size_t next;
    if (equals + 1 < line.size() && line[equals + 1] == '"') {
      const std::size_t close = std::min(line.find('"', equals + 2), line.size());
      out.push_back({equals + 2, close, uri, std::string(line.substr(equals + 2, close - equals - 2))});
      next = close == line.size() ? std::string_view::npos : line.find(',', close + 1);
    } else {
      next = line.find(',', equals + 1);
      const std::size_t end = std::min(next, line.size());
      out.push_back({equals + 1, end, uri, std::string(line.substr(equals + 1, end - equals - 1))});
    }
    if (next == std::string_view::npos) return;
    from = next + 1;
  }
}

// 2. libavformat's: blanks and commas skip to a name, which runs to the next '='; a quoted
//    value undoes backslash escapes and runs to an unescaped quote; an unquoted one ends at a
//    blank or a comma, so a blank alone separates attributes.
void libavformatValues(std::string_view line, std::size_t from, std::vector<ValueStart>& out) {
  const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (;;) {
    while (from < line.size() && (isSpace(line[from]) || line[from] == ',')) ++from;
    if (from >= line.size()) return;
    const std::size_t equals = line.find('=', from);
    if (equals == std::string_view::npos) return;
    const bool uri = line.substr(from, equals - from) == kURIAttribute;
    std::size_t at = equals + 1;
    ValueStart value{at, at, uri, {}};
    if (at < line.size() && line[at] == '"') {
      value.begin = ++at;
      while (at < line.size() && line[at] != '"') {
        if (line[at] == '\\') {
          if (at + 1 >= line.size()) break;
          value.text += line[at + 1];
          at += 2;
        } else {
          value.text += line[at++];
        }
      }
      value.end = std::min(at, line.size());
      if (at < line.size() && line[at] == '"') ++at;
    } else {
      while (at < line.size() && !isSpace(line[at]) && line[at] != ',') value.text += line[at++];
      value.end = at;
    }
    out.push_back(std::move(value));
    from = at;
  }
}

// 3. GStreamer's: an attribute runs to the first comma, or, when a quote comes before that
//    comma, to the first comma after the next quote; spaces after the comma are skipped; the
//    name runs to the first '=' and a value that starts with a quote loses it and runs to the
//    next one.
void gstreamerValues(std::string_view line, std::size_t from, std::vector<ValueStart>& out) {
  while (from < line.size()) {
    std::size_t comma = line.find(',', from);
    if (comma != std::string_view::npos) {
      const std::size_t quote = line.find('"', from);
      if (quote < comma) {
        const std::size_t close = line.find('"', quote + 1);
        if (close != std::string_view::npos) comma = line.find(',', close);
      }
    }
    const std::size_t end = std::min(comma, line.size());
    const std::size_t equals = line.substr(0, end).find('=', from);
    if (equals == std::string_view::npos) return;
    const bool uri = line.substr(from, equals - from) == kURIAttribute;
    std::size_t begin = equals + 1;
    std::size_t valueEnd = end;
    if (begin < end && line[begin] == '"') {
      const std::size_t close = line.substr(0, end).find('"', begin + 1);
      if (close != std::string_view::npos) {
        ++begin;
        valueEnd = close;
      }
    }
    out.push_back({begin, valueEnd, uri, std::string(line.substr(begin, valueEnd - begin))});
    if (comma == std::string_view::npos) return;
    from = comma + 1;
    while (from < line.size() && line[from] == ' ') ++from;
  }
}

// A reference that resolution only joins to its base: a path (and query) of the characters an
// address may hold as they are, without "." or ".." segments and without a fragment.
bool isPlainPath(std::string_view value) {
  static const std::array<bool, 256> plain = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = std::isalnum(c) != 0;
    for (const char c : std::string_view("-._~!$&'()*+,;=:@/?%")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  for (const char c : value) {
    if (!plain[static_cast<unsigned char>(c)]) return false;
  }
  const std::string_view path = value.substr(0, value.find('?'));
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

// The playlist's final address: read only once a reference needs more than its scheme (a
// playlist of absolute addresses never has it parsed), and the texts plain paths are joined to.
class Base {
 public:
  Base(const platform::URL* url, std::string_view text) : url_(url), text_(text) {}

  const platform::URL* url() {
    if (url_ == nullptr && !parsed_ && !text_.empty()) {
      parsed_ = true;
      if (auto read = platform::URL::parse(text_)) {
        own_.emplace(std::move(*read));
        url_ = &*own_;
      }
    }
    return url_;
  }
  // The lower-case scheme, "http" when there is no address.
  std::string scheme() {
    if (url_ != nullptr) return url_->scheme();
    return platform::URL::schemeOf(text_).value_or("http");
  }
  // What a plain path is joined to: the scheme and authority for a root-relative one, the
  // directory for a relative one.
  const std::optional<std::string>& stem(bool fromRoot) {
    if (!stems_ && url() != nullptr) {
      stems_ = true;
      if (const auto root = url_->resolve("/"))
        origin_ = root->absoluteString().substr(0, root->absoluteString().size() - 1);
      if (const auto dir = url_->resolve("./")) directory_ = dir->absoluteString();
    }
    return fromRoot ? origin_ : directory_;
  }

 private:
  const platform::URL* url_;
  std::string_view text_;
  bool parsed_ = false;
  std::optional<platform::URL> own_;
  bool stems_ = false;
  std::optional<std::string> origin_;
  std::optional<std::string> directory_;
};

// What the scheme `value` starts with says: none, one a player fetches over http (http,
// https, the nested "crypto+http:", "httpproxy:", and "crypto:", which opens any address after
// it), or another (data:, skd:) that fetches nothing from elsewhere.
enum class Scheme { kNone, kFetched, kOther };
Scheme schemeOf(std::string_view value) {
  if (value.empty() || !std::isalpha(static_cast<unsigned char>(value.front()))) return Scheme::kNone;
  std::size_t end = 1;
  while (end < value.size() && (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '+' ||
                                value[end] == '-' || value[end] == '.')) {
    ++end;
  }
  if (end >= value.size() || value[end] != ':') return Scheme::kNone;
  char lower[16];
  const std::size_t n = std::min(end, sizeof lower);
  for (std::size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
  const std::string_view scheme(lower, n);
  if (scheme.find("http") != std::string_view::npos || (end == 6 && scheme == "crypto")) return Scheme::kFetched;
  if (end > sizeof lower) {  // a long scheme: look at all of it
    std::string all(value.substr(0, end));
    for (char& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (all.find("http") != std::string::npos) return Scheme::kFetched;
  }
  return Scheme::kOther;
}

// How a value or a reference line leads back through the proxy: `insert` goes in front of
// it, or, when `replace` is set, the whole of it is replaced by `insert`.
struct Edit {
  std::string insert;
  bool replace = false;
  bool prefixOnly = false;  // `insert` is the loopback prefix alone, not copied
  std::string_view text() const {
    return prefixOnly ? std::string_view(AVPlayerReverseProxy::kLoopbackPrefix) : std::string_view(insert);
  }
};

// The edit for `value` (a URI reference when `uri`), or nothing when it already leads
// through the proxy or nowhere else.
std::optional<Edit> editFor(std::string_view value, bool uri, Base& base, bool redirected) {
  if (value.empty()) return std::nullopt;
  switch (schemeOf(value)) {
    case Scheme::kFetched:
      return Edit{{}, false, true};
    case Scheme::kOther:
      return std::nullopt;
    case Scheme::kNone:
      break;
  }
  const std::string prefix = AVPlayerReverseProxy::kLoopbackPrefix;
  if (value.substr(0, 2) == "//") {
    // A network-path reference would take the player to that host: give it the playlist's
    // scheme, as resolution would.
    return Edit{prefix + base.scheme() + ":"};
  }
  // Root-relative references would be resolved against the proxy's own address, and
  // relative ones of a redirected playlist against the address the player asked for.
  if (!uri || (value.front() != '/' && !redirected) || base.url() == nullptr) return std::nullopt;
  if (isPlainPath(value)) {
    // What resolution gives for a path without dot segments or bytes to escape, without the
    // URL reader's cost for every line of a large playlist.
    if (const auto& stem = base.stem(value.front() == '/')) return Edit{prefix + *stem + std::string(value), true};
  }
  const platform::Result<platform::URL> resolved = base.url()->resolve(value);
  if (!resolved) return std::nullopt;
  return Edit{prefix + resolved->absoluteString(), true};
}

// The same edit as an insertion: the text that, put in front of `value`, gives the address
// the replacement names (dot segments left for the fetch to remove).
std::optional<std::string> insertionFor(std::string_view value, Base& base) {
  if (base.url() == nullptr) return std::nullopt;
  const platform::Result<platform::URL> stem = base.url()->resolve(value.front() == '/' ? "/" : "./");
  if (!stem) return std::nullopt;
  std::string text = stem->absoluteString();
  if (value.front() == '/') text.pop_back();  // the authority, without the path's "/"
  return AVPlayerReverseProxy::kLoopbackPrefix + text;
}

// Writes a reference line: the text between its leading and trailing blanks is the address.
bool writeReference(Output& out, std::string_view line, Base& base, bool redirected) {
  const std::string_view reference = trimBlanks(line);
  const std::size_t at = leadingBlanks(line);
  const std::optional<Edit> edit = editFor(reference, true, base, redirected);
  if (!edit) return out.append(line);
  return out.append(line.substr(0, at)) && out.append(edit->text()) &&
         out.append(line.substr(at + (edit->replace ? reference.size() : 0)));
}

// Writes a tag line with every value of its attribute list that leads elsewhere made to lead
// through the proxy, as any of the three readers above finds the values.
bool writeTag(Output& out, std::string_view line, Base& base, bool redirected) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return out.append(line);
  std::vector<ValueStart> values;
  listValues(line, colon + 1, values);
  libavformatValues(line, colon + 1, values);
  gstreamerValues(line, colon + 1, values);

  struct Change {
    std::size_t at;
    std::size_t removed;
    std::string inserted;
  };
  std::vector<Change> changes;
  for (const ValueStart& value : values) {
    // Blanks in front of an address are skipped where the value is the line's own bytes; an
    // insertion in front of them still leads a reader that keeps them through the proxy.
    const bool raw = value.text == line.substr(value.begin, value.end - value.begin);
    const std::size_t lead = raw ? leadingBlanks(value.text) : 0;
    if (lead == value.text.size() && raw) continue;
    const std::string_view text = raw ? trimBlanks(value.text) : std::string_view(value.text);
    std::optional<Edit> edit = editFor(text, value.uri, base, redirected);
    if (!edit) continue;
    const std::size_t at = value.begin + lead;
    if (edit->replace && !raw) {
      const auto inserted = insertionFor(text, base);
      if (!inserted) continue;
      edit = Edit{*inserted};
    }
    changes.push_back({at, edit->replace ? text.size() : 0, std::string(edit->text())});
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : a.removed > b.removed; });
  // One change per place. A replacement that another reader's value starts inside becomes an
  // insertion, so that every reader's value keeps its place.
  std::vector<Change> merged;
  for (Change& change : changes) {
    if (!merged.empty() && merged.back().at == change.at) continue;
    merged.push_back(std::move(change));
  }
  for (std::size_t i = 0; i < merged.size(); ++i) {
    Change& change = merged[i];
    if (change.removed == 0 || i + 1 >= merged.size() || merged[i + 1].at >= change.at + change.removed) continue;
    const auto inserted = insertionFor(line.substr(change.at, change.removed), base);
    change = inserted ? Change{change.at, 0, *inserted} : Change{change.at, 0, ""};
  }
  std::size_t written = 0;
  for (const Change& change : merged) {
    if (change.at < written) continue;
    if (!out.append(line.substr(written, change.at - written)) || !out.append(change.inserted)) return false;
    written = change.at + change.removed;
  }
  return out.append(line.substr(written));
}

// Where a line ends: players end lines at LF, CR or NUL (libavformat reads all three as line
// ends), so this does too; CR LF is one line end.
std::size_t lineEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && text[from] != '\n' && text[from] != '\r' && text[from] != '\0') ++from;
  return from;
}

std::optional<std::string> rewriteAgainst(std::string_view playlist, Base& base, bool redirected,
                                          std::size_t maxBytes) {
  Output out(playlist.size() + playlist.size() / 4, maxBytes);
  std::size_t from = 0;
  while (from <= playlist.size()) {
    const std::size_t end = lineEnd(playlist, from);
    const std::string_view line = playlist.substr(from, end - from);
    std::size_t next = end + 1;
    if (end + 1 < playlist.size() && playlist[end] == '\r' && playlist[end + 1] == '\n') ++next;
    const std::string_view content = trimBlanks(line);
    bool written;
    if (content.empty()) {
      written = out.append(line);
    } else if (content.front() == '#') {
      written = content.substr(0, kTagPrefix.size()) == kTagPrefix ? writeTag(out, line, base, redirected)
                                                                   : out.append(line);  // a comment or #EXTINF
    } else {
      written = writeReference(out, line, base, redirected);
    }
    if (!written || !out.append(playlist.substr(end, std::min(next, playlist.size()) - end))) return std::nullopt;
    if (end == playlist.size()) break;
    from = next;
  }
  return out.take();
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
  Base base(finalAddress, finalAddress != nullptr ? std::string_view(finalAddress->absoluteString()) : "");
  return rewriteAgainst(playlist, base, redirected, maxBytes);
}

std::optional<std::string> HLSPlaylist::rewrite(std::string_view playlist, std::string_view finalAddress,
                                                bool redirected, std::size_t maxBytes) {
  Base base(nullptr, finalAddress);
  return rewriteAgainst(playlist, base, redirected, maxBytes);
}

}  // namespace vexari::media_proxy
