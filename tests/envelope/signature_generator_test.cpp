// SignatureGenerator: signed sets checked with Python's hashlib and deciphered back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>

#include "envelope/sign_tool.h"
#include "envelope/signature_generator.h"
#include "envelope_fixtures.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::envelope;
using namespace vexari::testing;
using script_bridge::Value;

namespace {

// The signer and the reference must hold the same cipher key, or the reference could not open the
// data the signer produced.
constexpr char kCipherKey[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kSecret[] = "the-signing-secret";

// Wall-clock seconds since the epoch. The tests bracket or compare the generator's timestamps with
// it, and allow a two-second difference.
long long nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Before each test, both SignatureGenerator and SignTool get the same secret and cipher key. Every
// test therefore starts from known keys, whatever an earlier test installed.
class Signer : public ::testing::Test {
 protected:
  void SetUp() override {
    SignatureGenerator::initKeys(kSecret, kCipherKey);
    SignTool::initKeys(kSecret, kCipherKey);
  }

  // Checks the three entries of a signed set against the reference and answers the
  // deciphered JSON.
  static Value openSignedSet(const Value& set, const std::string& signedTime) {
    // A signed set has exactly the data, sign and timestamp entries. An extra or missing entry
    // fails here.
    EXPECT_EQ(set.size(), 3u);
    const std::string data = set.at("data"), sign = set.at("sign");
    // The sign is checked as 32 lowercase hex characters and then against the reference's sign
    // over secret, data and signedTime. signedTime is a separate argument because the args variant
    // signs a different spelling of the time than the one it reports.
    EXPECT_TRUE(std::regex_match(sign, std::regex("[0-9a-f]{32}"))) << sign;
    EXPECT_EQ(sign, reference({"sign", kSecret, data, signedTime}));
    // Exceptions are turned off for this parse, so data that fails to open or parse shows up as a
    // failed comparison in the caller instead of a thrown error.
    return Value::parse(reference({"open", kCipherKey}, data), nullptr, /*allow_exceptions=*/false);
  }
};

TEST_F(Signer, EmptyAndAbsentMapsSignTheEmptyObject) {
  // An absent (null) map and an empty object must both sign as the empty object.
  for (const Value& params : {Value(), Value::object()}) {
    const auto set = SignatureGenerator::signWithParams(params);
    ASSERT_TRUE(set);
    // The envelope for {} has a fixed length, so its size is checked exactly.
    EXPECT_EQ(set->at("data").get<std::string>().size(), 36u);
    const std::string timestamp = set->at("timestamp");
    ASSERT_TRUE(std::regex_match(timestamp, std::regex("[0-9]+"))) << timestamp;
    // For this variant the timestamp is whole decimal seconds, taken within two seconds of the
    // test's own clock.
    EXPECT_LE(std::llabs(std::stoll(timestamp) - nowSeconds()), 2);
    EXPECT_EQ(openSignedSet(*set, timestamp), Value::object());
  }
}

TEST_F(Signer, EveryKindOfValueArrivesInTheEnvelopeAndEachCallIsFresh) {
  // The map covers an escaped quote, a slash, non-ASCII text, a negative int, the largest unsigned
  // 64-bit value, a float, both booleans, null, a nested map holding a mixed list, and an empty
  // list. Each one must survive the round trip unchanged.
  const Value params = Value::parse(R"({"text":"say \"hi\" / 你好","int":-7,"big":18446744073709551615,
      "float":1.5,"yes":true,"no":false,"nothing":null,"map":{"k":[1,"x",false]},"list":[]})");
  const auto a = SignatureGenerator::signWithParams(params);
  const auto b = SignatureGenerator::signWithParams(params);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(openSignedSet(*a, a->at("timestamp")), params);
  EXPECT_EQ(openSignedSet(*b, b->at("timestamp")), params);
  // Two calls in a row with the same map must still give different data and signs, even if both
  // calls fall in the same second.
  EXPECT_NE(a->at("data"), b->at("data"));
  EXPECT_NE(a->at("sign"), b->at("sign"));
}

TEST_F(Signer, ValuesJSONCannotCarrySignNothing) {
  LogCapture log;
  // NaN and infinity have no JSON form. Putting the bad value one level down shows that the check
  // reaches inside nested maps.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const Value params{{"ok", 1}, {"nested", {{"bad", bad}}}};
    // Each of the three entry points answers nullopt rather than a partial set.
    EXPECT_EQ(SignatureGenerator::signWithParams(params), std::nullopt);
    EXPECT_EQ(SignatureGenerator::signWithParamsArgs(params), std::nullopt);
    EXPECT_EQ(SignatureGenerator().signWithParamsBackArr(params), std::nullopt);
  }
  EXPECT_EQ(SignatureGenerator::signWithParams(Value{{"bad", "\xff\xfe"}}), std::nullopt);  // not UTF-8
  // An empty capture shows that the marker line is written only after a successful signing.
  EXPECT_TRUE(log.texts().empty());  // nothing was signed, so no marker line
}

TEST_F(Signer, MarkerLineLeavesTheSecretOut) {
  LogCapture log;
  ASSERT_TRUE(SignatureGenerator::signWithParams(Value{{"a", 1}}));
  // One signed call writes exactly one marker line.
  EXPECT_EQ(log.count("======================================================***"), 1);
  for (const auto& text : log.texts()) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

// Keys are joined as key=value with & in byte order, so uppercase "B" comes before "a". Booleans
// become 1 and 0, numbers print in shortest form (1e21 as 1e+21), strings are not escaped, and
// null, maps and lists appear as compact JSON.
TEST(MixParameters, Table) {
  struct Case {
    Value map;
    const char* text;
  } cases[] = {
      {Value{{"b", "2"}, {"a", 1}, {"B", "x"}}, "B=x&a=1&b=2"},
      {Value::object(), ""},
      {Value(), ""},
      {Value{{"t", true}, {"f", false}}, "f=0&t=1"},
      {Value{{"x", 1.5}, {"y", -3}, {"z", 1e21}}, "x=1.5&y=-3&z=1e+21"},
      {Value{{"q", "a b&c=d"}}, "q=a b&c=d"},  // no escaping
      {Value{{"n", nullptr}, {"m", {{"k", 1}}}, {"l", {1, "2"}}}, R"(l=[1,"2"]&m={"k":1}&n=null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignatureGenerator::mixParameters(c.map), c.text) << c.map.dump();
}

TEST(SignWithParamsMd5Key, AddsTimeHashkeyAndAHashThatCoversThem) {
  const long long before = nowSeconds();
  const Value m = SignatureGenerator::signWithParamsMd5Key(Value{{"z", "1"}, {"A", 2}}, "k3y");
  const long long after = nowSeconds();
  // Two input entries plus the three added ones (time, hashkey, hash) make five.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at("z"), "1");
  EXPECT_EQ(m.at("A"), 2);
  ASSERT_TRUE(m.at("time").is_number_integer());
  const long long t = m.at("time");
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  const std::string hashkey = m.at("hashkey");
  // The hashkey is md5 of the key text followed by the decimal time, for example "k3y" followed by
  // the digits of t.
  EXPECT_EQ(hashkey, reference({"md5", "k3y" + std::to_string(t)}));
  // The hash covers every other entry, hashkey and time included, in the mixParameters order A,
  // hashkey, time, z.
  EXPECT_EQ(m.at("hash"), reference({"md5", "A=2&hashkey=" + hashkey + "&time=" + std::to_string(t) + "&z=1"}));
}

// The environment sends the device store and the machine-id file into the temp dir, so each test
// starts with an empty store. dir is declared before data and machine so that it exists when their
// initializers take its path.
class SignerWithDevice : public Signer {
 protected:
  static constexpr char kMachineId[] = "00112233445566778899aabbccddeeff";
  void SetUp() override {
    Signer::SetUp();
    // The machine-id file is written only once dir exists. The identifier the signer derives
    // depends on its contents.
    writeFile(dir / "machine-id", kMachineId);
  }
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv machine{"VEXARI_MACHINE_ID_FILE", (dir / "machine-id").string()};
};

TEST_F(SignerWithDevice, ArgsVariantStampsDeviceFieldsAndSignsTheTimeAsANumberText) {
  // The caller's oauth_type and app_type get overwritten, while keep passes through.
  const Value params{{"oauth_type", "android"}, {"app_type", "web"}, {"keep", 1}};
  const Value extra[] = {Value("ignored"), Value(3)};
  const auto set = SignatureGenerator::signWithParamsArgs(params, extra);
  ASSERT_TRUE(set);
  const std::string timestamp = set->at("timestamp");
  // This variant reports the time with a fraction of exactly six digits.
  ASSERT_TRUE(std::regex_match(timestamp, std::regex("[0-9]+\\.[0-9]{6}"))) << timestamp;
  // The signing input carries the same time with trailing fraction zeros dropped.
  std::string signedTime = timestamp;
  // Trailing zeros are dropped, and then a bare dot: "123.450000" becomes "123.45", and
  // "123.000000" becomes "123." and then "123".
  signedTime.erase(signedTime.find_last_not_of('0') + 1);
  if (signedTime.back() == '.') signedTime.pop_back();
  const Value json = openSignedSet(*set, signedTime);
  // A fresh store: the device identifier is the per-vendor identifier of the machine id.
  EXPECT_EQ(json, (Value{{"oauth_type", "ios"},
                         {"app_type", "local"},
                         {"keep", 1},
                         {"oauth_id", reference({"vendor-id", kMachineId})},
                         {"version", VEXARI_VERSION}}));
}

TEST_F(SignerWithDevice, BackArrListsSixTextsAndLeavesOutAMissingDeviceIdentifier) {
  // For this test only, the machine-id path points at a file that does not exist.
  ScopedEnv noMachine("VEXARI_MACHINE_ID_FILE", (dir / "no-such-file").string());
  const auto list = SignatureGenerator().signWithParamsBackArr(Value{{"a", "b"}});
  ASSERT_TRUE(list);
  // The list alternates names and values: data, sign and timestamp at the even indexes, each value
  // right after its name.
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ((*list)[0], "data");
  EXPECT_EQ((*list)[2], "sign");
  EXPECT_EQ((*list)[4], "timestamp");
  const std::string data = (*list)[1];
  // With no readable machine id the oauth_id key is left out, but the other stamped fields still
  // appear.
  EXPECT_EQ(Value::parse(reference({"open", kCipherKey}, data), nullptr, /*allow_exceptions=*/false),
            (Value{{"a", "b"}, {"oauth_type", "ios"}, {"app_type", "local"}, {"version", VEXARI_VERSION}}));
}

TEST(SignWithParamsargs, IsAnEmptyMap) {
  const Value args[] = {Value(1), Value("x")};
  // The arguments are ignored. Both classes answer an empty object, even for an empty argument
  // list.
  EXPECT_EQ(SignatureGenerator::signWithParamsargs(args), Value::object());
  EXPECT_EQ(ModuleSignatureGenerator::signWithParamsargs({}), Value::object());
}

}  // namespace
