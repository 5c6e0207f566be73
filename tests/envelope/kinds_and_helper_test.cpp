// CryptoNameType lookups and Helper's JSON conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "envelope/crypto_name_type.h"
#include "envelope/json_dictionary.h"
#include "envelope/value_text.h"
#include "envelope_fixtures.h"

using namespace vexari;
using namespace vexari::envelope;
using namespace vexari::testing;
using script_bridge::Value;

namespace {

// Lookup is exact and case-sensitive; ordinals follow the order of the names, textValue reverses
// the lookup, and eight distinct kinds come out.
TEST(CryptoNameType, EveryNameLooksUpItsOwnKindAndNothingElseDoes) {
  const char* names[] = {
      "md5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "AESAutoEncryptWith64", "AESAutoDecryptedWith64"};
  std::unordered_set<CryptoNameType> kinds;
  for (int ordinal = 0; ordinal < 8; ++ordinal) {
    const auto kind = cryptoNameType(names[ordinal]);
    ASSERT_TRUE(kind) << names[ordinal];
    EXPECT_EQ(static_cast<int>(*kind), ordinal);
    EXPECT_EQ(textValue(*kind), names[ordinal]);
    kinds.insert(*kind);
  }
  EXPECT_EQ(kinds.size(), 8u);
  // Near misses in case, spacing or spelling, and the empty text, all look up nothing.
  for (const char* other : {"sha256", "MD5", " md5", "md5 ", "", "AESAutoDecryptWith64", "SHA-256"}) {
    EXPECT_EQ(cryptoNameType(other), std::nullopt) << '"' << other << '"';
  }
}

// Anything that is not a JSON object yields an empty map: empty, malformed or truncated text, a
// list, a bare number, or text that is not UTF-8.
TEST(Helper, ReadsOnlyJSONObjects) {
  struct Case {
    const char* text;
    Value map;
  } cases[] = {
      {"{}", Value::object()},
      {R"({"a":[1,{"b":null}],"c":"d"})", Value{{"a", {1, {{"b", nullptr}}}}, {"c", "d"}}},
      {"", Value::object()},
      {"not json", Value::object()},
      {R"({"a":1)", Value::object()},
      {"[1,2]", Value::object()},
      {"42", Value::object()},
      {"{\"a\":\"\xff\"}", Value::object()},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Helper().convertJSONStrToDictionary(c.text), c.map) << c.text;
}

// Keys keep their insertion order ("b" before "a"). Each failure returns the fixed text and prints
// it once with a newline, which is why three bad values give three lines.
TEST(Helper, WritesCompactJSONOrTheFixedTextWithAnOutputLine) {
  const Helper helper;
  StdoutCapture out;
  EXPECT_EQ(helper.convertDictionaryToJSONStr(Value::object()), "{}");
  EXPECT_EQ(helper.convertDictionaryToJSONStr(Value{{"b", 1}, {"a", {true, nullptr, "x"}}}),
            R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(out.text(), "");
  for (const Value& bad : {Value{{"n", std::nan("")}}, Value{{"s", "\xc0\xaf"}}, Value::array({1, 2})}) {
    EXPECT_EQ(helper.convertDictionaryToJSONStr(bad), "无法解析出JSONString");
  }
  EXPECT_EQ(out.text(), "无法解析出JSONString\n无法解析出JSONString\n无法解析出JSONString\n");
}

// The JSON writer works on runs of 16 bytes: special characters are placed before, on and
// after those boundaries, and the text must be nlohmann's own compact dump byte for byte.
TEST(Helper, JSONTextIsNlohmannsCompactDumpByteForByte) {
  // The values cover integers past 2^53, the largest unsigned 64-bit value, negative zero, tiny
  // and huge doubles, escaped control characters, multi-byte UTF-8 and an embedded NUL.
  std::vector<Value> values = {
      Value::object(),
      Value::array(),
      Value{{"b", 1}, {"a", {true, false, nullptr, "x"}}},
      Value{{"neg", -42}, {"big", 9007199254740993LL}, {"u", std::uint64_t{18446744073709551615ULL}}},
      Value{{"f", 0.1}, {"g", -1.5e300}, {"h", 1e-7}, {"z", -0.0}, {"i", 3.0}},
      Value{{"nested", {{"deeper", {{"list", {1, "two", {{"three", 3}}}}}}}}},
      Value{{"\"quoted\\key\"", "\t\n\r\b\f\x01\x1f\x7f"}},
      Value{{"utf8", "h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xe2\x80\xa8"}},
      Value{{"nul", std::string("a\0b", 3)}},
  };
  // Each special text is inserted into 40 'a's at or next to offsets 0, 16 and 32, and used as
  // both key and value, adding 9 × 6 = 54 values.
  for (std::size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33}) {
    for (const char* special : {"\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80"}) {
      std::string text(40, 'a');
      text.insert(at, special);
      values.push_back(Value{{text, text}});
    }
  }
  for (const Value& v : values) EXPECT_EQ(envelope::compactJSON(v), v.dump()) << v.dump();
}

TEST(Helper, JSONTextRefusesWhatJSONCannotCarryAtAnyDepthOrPosition) {
  std::vector<Value> bad = {
      Value{{"n", std::nan("")}},
      Value{{"list", {1, std::numeric_limits<double>::infinity()}}},
      Value{{"b", Value::binary({1, 2})}},
  };
  // Ill-formed UTF-8 inside a long text (past the first run of 16) and in a key.
  for (const char* broken : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\x80"}) {
    // Each broken sequence is placed past the first 16-byte run in a value, and after 20 bytes in
    // a key.
    bad.push_back(Value{{"k", std::string(37, 'a') + broken + "tail"}});
    bad.push_back(Value{{std::string(20, 'k') + broken, 1}});
  }
  for (const Value& v : bad)
    EXPECT_EQ(envelope::compactJSON(v), std::nullopt) << v.dump(-1, ' ', false, Value::error_handler_t::replace);
  // A lead byte with no continuation at the very end is refused even after 40 good bytes; a
  // complete two-byte sequence between long runs is accepted.
  EXPECT_FALSE(envelope::isValidUTF8(std::string(40, 'a') + "\xc3"));
  EXPECT_TRUE(envelope::isValidUTF8(std::string(40, 'a') + "\xc3\xa9" + std::string(20, 'b')));
}

}  // namespace
