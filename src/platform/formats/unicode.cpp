#include "platform/formats/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexari::platform {
namespace {

// Length of the leading run of `s` (from `i`) that is plain ASCII.
std::size_t asciiRun(std::string_view s, std::size_t i) {
  const std::size_t start = i;
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int high = _mm_movemask_epi8(v);  // one bit per byte at or above 0x80
    if (high != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

// Appends the UTF-8 bytes of `cp` (at most U+10FFFF), surrogates encoded like any other.
void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <class Unit>
std::string generalisedUtf8(const Unit* units, std::size_t length) {
  std::string out;
  // ASCII, the common case, is written straight into place; the rest from the first other
  // code unit on.
  std::size_t ascii = 0;
  while (ascii < length && units[ascii] < 0x80) ++ascii;
  out.resize(ascii);
  for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(units[i]);
  if (ascii == length) return out;
  out.reserve(ascii + 3 * (length - ascii));
  for (std::size_t i = ascii; i < length; ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    appendCodePoint(out, u);  // a lone surrogate is written as its own three bytes
  }
  return out;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t cp;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case; step over them without decoding.
    i += asciiRun(bytes, i);
    if (i == bytes.size()) break;
    const std::size_t n = decodeUTF8(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::size_t> utf16Length(std::string_view s) {
  std::size_t units = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decodeUTF8(s, i, &cp);
    if (n == 0) return std::nullopt;
    units += cp > 0xFFFF ? 2 : 1;
    i += n;
  }
  return units;
}

std::string utf16ToUtf8(std::u16string_view units) {
  return generalisedUtf8(units.data(), units.size());
}

std::string utf16ToUtf8(const unsigned short* units, std::size_t length) {
  return generalisedUtf8(units, length);
}

std::u16string utf8ToUtf16(std::string_view s) {
  // No sequence makes more code units than it has bytes: the text is written into place.
  std::u16string out(s.size(), u'\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t length = readUTF8Sequence(s, i, &cp);
    if (length == 0) {
      cp = 0xFFFD;
      length = 1;
    } else if (isOverlongOrTooLarge(cp, length)) {
      cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(cp);
    }
    i += length;
  }
  out.resize(n);
  return out;
}

}  // namespace vexari::platform
