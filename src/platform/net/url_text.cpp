/*
 * Converts between URL text and its parts: urlScheme refuses text with a forbidden byte before
 * reading the scheme, fileURLForPath percent-encodes each byte outside a small unreserved set, and
 * pathForFileURL parses with the URL reader, percent-decodes with libcurl and checks the result.
 */
#include "platform/net/url_text.h"

#include <curl/curl.h>

#include <cctype>

#include "platform/formats/hex.h"
#include "platform/net/url.h"

namespace vexari::platform {

std::optional<std::string> urlScheme(std::string_view url) {
  if (URL::hasForbiddenByte(url)) return std::nullopt;
  return URL::schemeOf(url);
}

std::string fileURLForPath(std::string_view absolutePath) {
  std::string out = "file://";
  out.reserve(out.size() + 3 * absolutePath.size());
  for (unsigned char c : absolutePath) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // '%' then the byte as two upper-case hex digits; a space (0x20) becomes "%20".
      char escape[3] = {'%'};
      writeHex(&c, 1, /*upperCase=*/true, escape + 1);
      out.append(escape, 3);
    }
  }
  return out;
}

std::optional<std::string> pathForFileURL(std::string_view url) {
  const Result<URL> parsed = URL::parse(url);
  if (!parsed || parsed->scheme() != "file" || parsed->host()) return std::nullopt;
  const std::string& path = parsed->path();
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, path.c_str(), static_cast<int>(path.size()), &length);
  if (decoded == nullptr) return std::nullopt;
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  // A decoded "%00" would cut the path short wherever it is used as a C string, so it is refused,
  // as is a result not starting with '/'.
  if (out.empty() || out.front() != '/' || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace vexari::platform
