/*
 * Base64 encoding and decoding on OpenSSL's block functions, which take int lengths. Both
 * functions refuse inputs whose result would not fit.
 */
#include "platform/formats/base64.h"

#include <openssl/evp.h>

#include <limits>

namespace vexari::platform {

std::string base64Encode(std::string_view bytes) {
  // Larger inputs give an empty string, so the encoded length stays within int.
  if (bytes.size() > std::size_t(std::numeric_limits<int>::max()) / 4 * 3) return {};
  // For 5 bytes: 4 * (7 / 3) = 8 characters, plus one for the NUL that EVP_EncodeBlock writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
  // Padding ends the text: OpenSSL's block decoder would read a '=' anywhere as zero bits.
  if (const auto pad = text.find('='); pad != std::string_view::npos) {
    // A '=' is allowed only as the last one or two characters: "QQ==" passes, while "Q=Q=" and
    // "Q===" fail.
    if (text.size() - pad > 2 || text.find_first_not_of('=', pad) != std::string_view::npos) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding's bytes too.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace vexari::platform
