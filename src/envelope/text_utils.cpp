#include "envelope/text_utils.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>

namespace vexari::text {
namespace {

std::string digestHex(const EVP_MD* md, std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), digest, &len, md, nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0F]);
  }
  return out;
}

bool carriesAsJSON(const bridge::Value& v) {
  switch (v.type()) {
    case bridge::Value::value_t::number_float:
      return std::isfinite(v.get<double>());
    case bridge::Value::value_t::string:
      return isValidUTF8(v.get_ref<const std::string&>());
    case bridge::Value::value_t::binary:
    case bridge::Value::value_t::discarded:
      return false;
    case bridge::Value::value_t::array:
      for (const auto& e : v) {
        if (!carriesAsJSON(e)) return false;
      }
      return true;
    case bridge::Value::value_t::object:
      for (const auto& [key, e] : v.items()) {
        if (!isValidUTF8(key) || !carriesAsJSON(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Decodes one UTF-8 sequence at s[i]; answers its length and code point, or 0 when the
// bytes there are not a well-formed sequence (Unicode's table of well-formed byte sequences).
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (b(k) & 0x3F);
  *cp = v;
  return len;
}

}  // namespace

std::string md5Hex(std::string_view s) {
  return digestHex(EVP_md5(), s);
}

std::string sha256Hex(std::string_view s) {
  return digestHex(EVP_sha256(), s);
}

std::optional<std::string> compactJSON(const bridge::Value& value) {
  if (!carriesAsJSON(value)) return std::nullopt;
  // Every text was checked above; the replacing handler only keeps dump() from throwing.
  return value.dump(-1, ' ', false, bridge::Value::error_handler_t::replace);
}

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t cp;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case; step over them a byte at a time without decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = decodeOne(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::size_t> characterCount(std::string_view s) {
  std::size_t units = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decodeOne(s, i, &cp);
    if (n == 0) return std::nullopt;
    units += cp > 0xFFFF ? 2 : 1;
    i += n;
  }
  return units;
}

std::string defaultNumberText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16g", v);
  return buf;
}

void printLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vexari::text
