// UTF-8 and UTF-16 text: the shell's own reader of UTF-8 sequences and the two contracts
// built on it.
//
// Strict UTF-8 is Unicode's well-formed UTF-8: no overlong forms, no surrogate code points
// (U+D800..U+DFFF), nothing above U+10FFFF. decodeUTF8, isValidUTF8 and utf16Length hold
// texts to it; so do JSON text and the envelope, which refuse anything else.
//
// Generalised UTF-8 is strict UTF-8 that also encodes a surrogate code point like any other,
// so that every sequence of UTF-16 code units, lone surrogates included, has a UTF-8 form and
// comes back from it unchanged. The script engine's texts travel in it (utf16ToUtf8,
// utf8ToUtf16). It is a superset: strict UTF-8 reads the same either way.
//
// No state; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexari::platform {

// Reads the sequence at s[i] by its form alone: answers its length (1 to 4) and the value its
// bits give, without judging that value (it may be overlong, a surrogate or above U+10FFFF);
// 0 when s[i] cannot start a sequence (a continuation byte, 0xC0, 0xC1, 0xF5..0xFF) or a
// continuation byte it needs is missing. REQUIRES: i < s.size().
inline std::size_t readUTF8Sequence(std::string_view s, std::size_t i, char32_t* value) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const auto continues = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    *value = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!continues(1)) return 0;
    *value = (char32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continues(1) || !continues(2)) return 0;
    *value = (char32_t{lead & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continues(1) || !continues(2) || !continues(3)) return 0;
    *value = (char32_t{lead & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) |
             (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

// True when `value`, read from a sequence of `length` bytes, is written in fewer bytes than
// that or lies above U+10FFFF: generalised UTF-8 refuses it as well.
inline bool isOverlongOrTooLarge(char32_t value, std::size_t length) {
  // The least value of each length; two-byte sequences that would be overlong have no lead.
  static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  return value < kLeast[length] || value > 0x10FFFF;
}

inline bool isSurrogate(char32_t value) {
  return value >= 0xD800 && value <= 0xDFFF;
}

// Decodes the strict UTF-8 sequence at s[i]: its length and code point, or 0 when the bytes
// there are not a well-formed sequence (Unicode's table of well-formed byte sequences).
// REQUIRES: i < s.size().
inline std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t* codePoint) {
  const std::size_t length = readUTF8Sequence(s, i, codePoint);
  if (length == 0 || isOverlongOrTooLarge(*codePoint, length) || isSurrogate(*codePoint)) return 0;
  return length;
}

// True when `bytes` is strict UTF-8.
bool isValidUTF8(std::string_view bytes);

// The number of UTF-16 code units the strict UTF-8 text `s` holds (a character outside the
// Basic Multilingual Plane counts twice); nothing when `s` is not strict UTF-8.
std::optional<std::size_t> utf16Length(std::string_view s);

// UTF-16 code units to generalised UTF-8: a surrogate pair becomes its code point's four
// bytes, a lone surrogate its own three. Every sequence of code units has an answer. The
// second form is for code units held as unsigned short, as C interfaces hold them.
std::string utf16ToUtf8(std::u16string_view units);
std::string utf16ToUtf8(const unsigned short* units, std::size_t length);

// Generalised UTF-8 to UTF-16 code units. Bytes that are not generalised UTF-8 read as
// U+FFFD: one for each byte that cannot start or complete a sequence, one for each whole
// sequence that is overlong or above U+10FFFF.
std::u16string utf8ToUtf16(std::string_view utf8);

}  // namespace vexari::platform
