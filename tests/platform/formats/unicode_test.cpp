// UTF-8 and UTF-16 text: the strict and the generalised contract on the one UTF-8 reader,
// checked on the boundaries of each sequence length and, for every code point, against the
// C library's own UTF-8 encoder.
#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/formats/unicode.h"

namespace vexari::platform {
namespace {

TEST(Unicode, GeneralisedUtf8RoundTripsEveryCodeUnit) {
  const std::u16string samples[] = {
      u"", u"plain", u"😀", u"\xD800", u"\xDC00\xD800", std::u16string(u"a\0b", 3), u"\xFFFF\x0800\x07FF",
      // Two of a kind make no pair; a high surrogate pairs with the low one after it only.
      u"\xDC00\xDC01", u"\xD800\xD801\xDC02"};
  for (const auto& s : samples) {
    const std::string utf8 = utf16ToUtf8(s);
    EXPECT_EQ(utf8ToUtf16(utf8), s);
    // The form the engine's code units come in says the same.
    const std::vector<unsigned short> units(s.begin(), s.end());
    EXPECT_EQ(utf16ToUtf8(units.data(), units.size()), utf8);
  }
  // Bytes that are not UTF-8 read as U+FFFD, one per bad byte.
  EXPECT_EQ(utf8ToUtf16("a\xFF\xC0\x80z"), u"a\xFFFD\xFFFD\xFFFDz");
}

TEST(Unicode, EachSequenceReadsByItsContract) {
  // Strict validity as Python's bytes.decode("utf-8") judges it; the generalised reading
  // agrees with decode("utf-8", "surrogatepass") wherever that succeeds.
  struct Case {
    std::string bytes;
    bool strict;
    std::u16string generalised;
  };
  const Case cases[] = {
      {"", true, u""},
      {"\xC2\x80", true, u"\x0080"},
      {"\xDF\xBF", true, u"\x07FF"},
      {"\xE0\xA0\x80", true, u"\x0800"},
      {"\xED\x9F\xBF", true, u"\xD7FF"},
      {"\xEE\x80\x80", true, u"\xE000"},
      {"\xEF\xBF\xBF", true, u"\xFFFF"},
      {"\xF0\x90\x80\x80", true, u"\xD800\xDC00"},
      {"\xF4\x8F\xBF\xBF", true, u"\xDBFF\xDFFF"},
      {"a\xF0\x9F\x98\x80\xC3\xA9", true, u"a😀é"},
      // Surrogates: only the generalised form has them.
      {"\xED\xA0\x80", false, u"\xD800"},
      {"\xED\xBF\xBF", false, u"\xDFFF"},
      // Overlong or too large: a whole sequence of the right form is one U+FFFD.
      {"\xE0\x9F\xBF", false, u"\xFFFD"},
      {"\xF0\x8F\xBF\xBF", false, u"\xFFFD"},
      {"\xF4\x90\x80\x80", false, u"\xFFFD"},
      // Bytes that cannot start or complete a sequence: one U+FFFD each.
      {"\xC0\x80", false, u"\xFFFD\xFFFD"},
      {"\xC1\xBF", false, u"\xFFFD\xFFFD"},
      {"\xF5\x80\x80\x80", false, u"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"\x80", false, u"\xFFFD"},
      {"\xFF", false, u"\xFFFD"},
      {"\xE4\xB8", false, u"\xFFFD\xFFFD"},
      {"\xE4\xB8z", false, u"\xFFFD\xFFFDz"},
      {"\xF0\x9F\x98", false, u"\xFFFD\xFFFD\xFFFD"},
  };
  for (const auto& c : cases) {
    // Past a run of ASCII too, where the validity check goes sixteen bytes at a time.
    for (const std::string& prefix : {std::string(), std::string(37, 'a')}) {
      const std::string text = prefix + c.bytes;
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(isValidUTF8(text), c.strict);
      EXPECT_EQ(utf16Length(text),
                c.strict ? std::optional<std::size_t>(prefix.size() + c.generalised.size()) : std::nullopt);
      EXPECT_EQ(utf8ToUtf16(text), std::u16string(prefix.begin(), prefix.end()) + c.generalised);
      char32_t cp;
      if (!c.bytes.empty()) {
        EXPECT_EQ(decodeUTF8(text, prefix.size(), &cp) != 0, c.strict);
      }
    }
  }
}

// The UTF-8 form of `codePoints` by the C library's converter.
std::string utf8ByIconv(const std::u32string& codePoints) {
  iconv_t cd = iconv_open("UTF-8", "UTF-32LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv_open failed>";
  std::string in(reinterpret_cast<const char*>(codePoints.data()), codePoints.size() * 4);
  std::string out(codePoints.size() * 4, '\0');
  char* inPtr = in.data();
  char* outPtr = out.data();
  std::size_t inLeft = in.size(), outLeft = out.size();
  const std::size_t converted = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (converted == static_cast<std::size_t>(-1) || inLeft != 0) return "<iconv failed>";
  out.resize(out.size() - outLeft);
  return out;
}

TEST(Unicode, EveryCodePointCrossesBothWaysAsTheCLibraryEncodesIt) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the code points are handed to iconv as UTF-32LE");
  std::u32string scalars;  // every code point but the surrogates, in order
  std::u16string units;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (isSurrogate(cp)) continue;
    scalars.push_back(cp);
    if (cp < 0x10000) {
      units.push_back(static_cast<char16_t>(cp));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  const std::string utf8 = utf16ToUtf8(units);
  ASSERT_EQ(utf8, utf8ByIconv(scalars));
  EXPECT_TRUE(isValidUTF8(utf8));
  EXPECT_EQ(utf16Length(utf8), units.size());
  EXPECT_EQ(utf8ToUtf16(utf8), units);
  std::size_t at = 0, mismatches = 0;
  for (char32_t expected : scalars) {
    char32_t cp = 0;
    const std::size_t n = decodeUTF8(utf8, at, &cp);
    if (n == 0 || cp != expected) ++mismatches;
    at += n == 0 ? 1 : n;
  }
  EXPECT_EQ(mismatches, 0u);

  // Each surrogate alone: three bytes in the generalised form, which the strict one refuses.
  for (char16_t u = 0xD800; u <= 0xDFFF; ++u) {
    const std::string bytes = utf16ToUtf8(std::u16string(1, u));
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_FALSE(isValidUTF8(bytes));
    EXPECT_EQ(utf8ToUtf16(bytes), std::u16string(1, u));
  }
}

}  // namespace
}  // namespace vexari::platform
