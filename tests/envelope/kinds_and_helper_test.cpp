// CryptoNameType lookups and Helper's JSON conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "envelope/crypto_name_type.h"
#include "envelope/helper.h"
#include "envelope_fixtures.h"

using namespace vexari;
using namespace vexari::testing;
using bridge::Value;

namespace {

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
  for (const char* other : {"sha256", "MD5", " md5", "md5 ", "", "AESAutoDecryptWith64", "SHA-256"}) {
    EXPECT_EQ(cryptoNameType(other), std::nullopt) << '"' << other << '"';
  }
}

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

}  // namespace
