#include "platform/net/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "platform/formats/hex.h"

namespace vexari::platform {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Any scheme; the path as written (libcurl would otherwise remove dot segments, and a file
// path would no longer be the one named).
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
// As libcurl's transfers read the address handed to them.
constexpr unsigned kFetchFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value = text;
  curl_free(text);
  return value;
}

Status refusal(std::string_view text, const std::string& why) {
  return Status::invalidArgument("\"" + std::string(text) + "\" is not an absolute address: " + why);
}

// Not quoted: a control character would go on into whatever the message is written to.
Status forbiddenByte() {
  return Status::invalidArgument("an address may hold no space or control character");
}

// The characters RFC 3986 allows in a URL besides letters, digits and "%".
bool isURLCharacter(unsigned char c) {
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=";
  return std::isalnum(c) || kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> URL::schemeOf(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  std::string scheme;
  scheme.reserve(colon);
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

bool URL::hasForbiddenByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
  }
  return false;
}

Result<URL> URL::parse(std::string_view text) {
  return read(text, kParseFlags);
}

Result<URL> URL::parseAsFetched(std::string_view text) {
  return read(text, kFetchFlags);
}

Result<URL> URL::read(std::string_view text, unsigned flags) {
  // libcurl takes a C string: a NUL would end the text early, and another address than this
  // one would be read.
  if (hasForbiddenByte(text)) return forbiddenByte();
  std::optional<std::string> scheme = schemeOf(text);
  if (!scheme && flags == kParseFlags) return refusal(text, "it has no scheme");
  CurlUrl u(curl_url());
  if (!u) return Status::unavailable("cannot read addresses: out of memory");
  const std::string copy(text);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), flags); rc != CURLUE_OK) {
    return refusal(text, curl_url_strerror(rc));
  }
  URL url;
  url.absoluteString_ = copy;
  url.scheme_ = flags == kParseFlags ? std::move(*scheme) : part(u.get(), CURLUPART_SCHEME).value_or("");
  if (std::optional<std::string> host = part(u.get(), CURLUPART_HOST); host && !host->empty()) {
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    url.host_ = std::move(host);
    if (std::optional<std::string> port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
      url.port_ = std::stoi(*port);  // libcurl took it: digits below 65536
    }
  }
  url.path_ = part(u.get(), CURLUPART_PATH).value_or("/");
  url.query_ = part(u.get(), CURLUPART_QUERY);
  url.normalized_ = part(u.get(), CURLUPART_URL).value_or(copy);
  return url;
}

std::optional<URL> URL::URLWithString(std::string_view text) {
  return parse(text).toOptional();
}

Result<URL> URL::resolve(std::string_view reference) const {
  if (hasForbiddenByte(reference)) return forbiddenByte();
  // An empty reference or a fragment alone keeps the whole base but its fragment, which
  // libcurl would otherwise cut back to the base's directory.
  if (reference.empty() || reference.front() == '#') {
    return parse(normalized_.substr(0, normalized_.find('#')) + std::string(reference));
  }
  CurlUrl u(curl_url());
  if (!u) return Status::unavailable("cannot read addresses: out of memory");
  const std::string copy(reference);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, normalized_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Status::invalidArgument("cannot resolve \"" + copy + "\" against \"" + absoluteString_ +
                                   "\": " + curl_url_strerror(rc));
  }
  std::optional<std::string> resolved = part(u.get(), CURLUPART_URL);
  if (!resolved) return Status::unavailable("cannot read addresses: out of memory");
  return parse(*resolved);
}

bool URL::isStrictlyWellFormed(std::string_view text) {
  const std::optional<std::string> scheme = schemeOf(text);
  if (!scheme) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) return false;
      i += 2;
    } else if (!isURLCharacter(c)) {
      return false;
    }
  }
  const std::string_view rest = text.substr(scheme->size() + 1);
  return rest.substr(0, 2) != "//" || parse(text).ok();
}

}  // namespace vexari::platform
