/*
 * Converts bytes to hex text and back with two tables built at compile time, plus SSE2 loops that
 * take sixteen bytes per step when the build targets SSE2. Each SIMD loop stops at the last whole
 * block of sixteen and leaves the rest to the table loop, which produces the same output.
 */
#include "platform/formats/hex.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexari::platform {
namespace {

// The value of each hexadecimal digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  // -1 marks every non-digit, so an OR of looked-up values turns negative when any input byte is
  // not a hex digit.
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// Each byte's two digits, as they lie in memory, in lower and in upper case.
template <bool Upper>
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr const char* digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::array<std::array<char, 2>, 256> t{};
  // For byte 0xA7: digits[0xA] and digits[7], giving "a7" (or "A7").
  for (int b = 0; b < 256; ++b) t[b] = {digits[b >> 4], digits[b & 0x0F]};
  return t;
}();

}  // namespace

int hexDigitValue(char c) {
  return kHexValue[static_cast<unsigned char>(c)];
}

void writeHex(const std::uint8_t* bytes, std::size_t count, bool upperCase, char* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  // Adding '0' makes 0 to 9 into digits. Nibbles above 9 also get this gap, so 10 becomes '0' + 10
  // + ('a' - '0' - 10) = 'a'.
  const __m128i letterGap = _mm_set1_epi8(upperCase ? 'A' - '0' - 10 : 'a' - '0' - 10);
  auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letterGap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // The shift works on 16-bit lanes, so bits of the neighbouring byte slide in; masking with
    // 0x0F keeps only each byte's high nibble.
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(b, 4), low));
    const __m128i lo = digits(_mm_and_si128(b, low));
    // Interleaving puts each byte's two digits side by side: the first eight bytes fill out + 2i,
    // the last eight fill 16 characters further.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  const auto& pairs = upperCase ? kHexPairs<true> : kHexPairs<false>;
  for (; i < count; ++i) std::memcpy(out + 2 * i, pairs[bytes[i]].data(), 2);
}

bool readHexPairs(const char* digits, std::size_t pairs, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // 32 digits to 16 bytes per step: each digit's value is picked by range checks, then
  // every two neighbours are joined into one byte.
  const __m128i beforeZero = _mm_set1_epi8('0' - 1), afterNine = _mm_set1_epi8('9' + 1);
  const __m128i beforeA = _mm_set1_epi8('a' - 1), afterF = _mm_set1_epi8('f' + 1);
  const __m128i caseBit = _mm_set1_epi8(0x20), zero = _mm_set1_epi8('0'), letterBase = _mm_set1_epi8('a' - 10);
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  __m128i valid = _mm_set1_epi8(-1);
  auto values = [&](__m128i c) {
    const __m128i isDigit = _mm_and_si128(_mm_cmpgt_epi8(c, beforeZero), _mm_cmplt_epi8(c, afterNine));
    // ORing 0x20 folds 'A' to 'F' onto 'a' to 'f'. Bytes from 0x80 up compare as negative and fail
    // both ranges.
    const __m128i folded = _mm_or_si128(c, caseBit);
    const __m128i isLetter = _mm_and_si128(_mm_cmpgt_epi8(folded, beforeA), _mm_cmplt_epi8(folded, afterF));
    // valid accumulates over all blocks and is tested only after the loop, so a bad digit is
    // reported after the SIMD part has already written its bytes.
    valid = _mm_and_si128(valid, _mm_or_si128(isDigit, isLetter));
    return _mm_or_si128(_mm_and_si128(isDigit, _mm_sub_epi8(c, zero)),
                        _mm_and_si128(isLetter, _mm_sub_epi8(folded, letterBase)));
  };
  auto join = [&](__m128i v) {  // 16-bit lanes hold (high digit, low digit); keep high << 4 | low
    // For the digits "a7" the lane is 0x070A. Shifting left by 4 gives 0x70A0, shifting right by 8
    // gives 0x0007, and ORing then masking with 0x00FF gives 0xA7.
    return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), lowByte);
  };
  for (; i + 16 <= pairs; i += 16) {
    const __m128i a = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 2 * i)));
    const __m128i b = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 2 * i + 16)));
    // Each 16-bit result is at most 0xFF, so packus packs the two sets of eight into sixteen bytes
    // without saturating.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(join(a), join(b)));
  }
  if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
#endif
  int bad = 0;
  for (; i < pairs; ++i) {
    const int hi = kHexValue[static_cast<unsigned char>(digits[2 * i])];
    const int lo = kHexValue[static_cast<unsigned char>(digits[2 * i + 1])];
    // Any -1 makes bad negative. out[i] is still written, because the answer comes only at the
    // end.
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return bad >= 0;
}

std::string hexLower(std::string_view bytes) {
  std::string out(2 * bytes.size(), '\0');
  writeHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false, out.data());
  return out;
}

}  // namespace vexari::platform
