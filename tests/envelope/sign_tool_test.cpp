// SignTool against independent implementations: the OpenSSL command line deciphers our
// envelopes, and Python's cryptography makes envelopes that we decipher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "envelope/sign_tool.h"
#include "envelope/signature_generator.h"
#include "envelope_fixtures.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::envelope;
using namespace vexari::testing;

namespace {

constexpr char k16[] = "0123456789abcdef";
constexpr char k24[] = "0123456789abcdefghijklmn";
constexpr char k32[] = "0123456789abcdefghijklmnopqrstuv";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string asText(const SignTool::Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(SignToolHex, ConversionTable) {
  EXPECT_EQ(SignTool::convertDataToHexStr(SignTool::Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
  EXPECT_EQ(SignTool::convertDataToHexStr(SignTool::Bytes{}), "");

  struct Case {
    const char* hex;
    std::optional<SignTool::Bytes> bytes;
  } cases[] = {
      {"000FA0ff", SignTool::Bytes{0x00, 0x0F, 0xA0, 0xFF}},
      {"ABC", SignTool::Bytes{0x0A, 0xBC}},  // a lone leading digit
      {"f", SignTool::Bytes{0x0F}},
      {"", std::nullopt},
      {"0g", std::nullopt},
      {"12 34", std::nullopt},
      {"1234\n", std::nullopt},
      {"0x12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SignTool::convertHexStrToData(c.hex), c.bytes) << '"' << c.hex << '"';
}

// Long inputs go through the 16-byte paths of the codec; every length up to 80 bytes covers
// the paths and their tails, and a bad digit is found wherever it stands.
TEST(SignToolHex, EveryLengthAndEveryBadDigitPosition) {
  SignTool::Bytes bytes;
  for (int n = 0; n <= 80; ++n) {
    std::string expected;
    for (auto b : bytes) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", b);
      expected += pair;
    }
    const std::string hex = SignTool::convertDataToHexStr(bytes);
    ASSERT_EQ(hex, expected) << n;
    if (n > 0) {
      EXPECT_EQ(SignTool::convertHexStrToData(hex), bytes) << n;
      std::string upper = hex;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(SignTool::convertHexStrToData(upper), bytes) << n;
      // Without its first digit the text has an odd count: a lone leading digit.
      SignTool::Bytes odd = bytes;
      odd[0] &= 0x0F;
      EXPECT_EQ(SignTool::convertHexStrToData(hex.substr(1)), odd) << n;
    }
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  const std::string good = SignTool::convertDataToHexStr(bytes);
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xe9'}) {
      std::string text = good;
      text[at] = bad;
      ASSERT_EQ(SignTool::convertHexStrToData(text), std::nullopt) << at << " " << int(bad);
    }
  }
}

TEST(SignToolHex, RandomIVTextsAreUpperCaseHexAndFresh) {
  std::set<std::string> seen;
  int counts[16][16] = {};  // per position, how often each digit came up
  constexpr int kDraws = 4096;
  for (int i = 0; i < kDraws; ++i) {
    const std::string iv = SignTool::createRandom16Hex();
    ASSERT_EQ(iv.size(), 16u);
    for (int p = 0; p < 16; ++p) {
      const char c = iv[p];
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << iv;
      ++counts[p][c <= '9' ? c - '0' : c - 'A' + 10];
    }
    seen.insert(iv);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  // Every digit at every position: 256 expected each; a digit stuck, missing or favoured by
  // a slip in the conversion falls far outside these bounds (about 8 standard deviations).
  for (int p = 0; p < 16; ++p) {
    for (int d = 0; d < 16; ++d) {
      EXPECT_GT(counts[p][d], 130) << "position " << p << " digit " << d;
      EXPECT_LT(counts[p][d], 390) << "position " << p << " digit " << d;
    }
  }
}

TEST(SignToolCipher, EnvelopeShape) {
  SignTool::initKeys("unused", k16);
  const auto empty = SignTool::encrypt("");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 32u);
  for (std::size_t i = 0; i < 32; i += 2) {
    const std::string pair = empty->substr(i, 2);
    EXPECT_TRUE((pair >= "30" && pair <= "39") || (pair >= "41" && pair <= "46")) << *empty;
  }

  const std::string text = "héllo, 世界";
  const auto a = SignTool::encrypt(text);
  const auto b = SignTool::encrypt(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32 + 2 * text.size());
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }));
  EXPECT_NE(*a, *b);  // fresh IV
  EXPECT_EQ(SignTool::decrypt(*a), text);
  EXPECT_EQ(SignTool::decrypt(lower(*a)), text);
}

// Each key size against the OpenSSL command line (our envelopes) and Python's cryptography
// (theirs). The key derivation comes from Python's hashlib. The last two keys are 16
// characters (UTF-16 code units) of which some are not ASCII: the derivation takes the first
// 16 bytes of their UTF-8 form.
TEST(SignToolCipher, AgreesWithOpenSSLAndPythonForEveryKeySize) {
  struct Case {
    std::string key;
    int bits;
  } cases[] = {{k16, 128}, {k24, 192}, {k32, 256}, {"ключ-0123456789a", 128}, {"🎬🎬0123456789ab", 128}};
  std::string plaintext = R"({"user":"名前","n":42,"list":[1,2,3]})";
  for (int i = 0; i < 50; ++i) plaintext += " filler text that spans many AES blocks";
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    SignTool::initKeys("unused", c.key);
    const std::string derived = reference({"derive", c.key});
    ASSERT_EQ(derived.size(), static_cast<std::size_t>(c.bits / 4) + 1);  // plus the newline

    const auto envelope = SignTool::encrypt(plaintext);
    ASSERT_TRUE(envelope);
    const auto body = SignTool::convertHexStrToData(envelope->substr(32));
    ASSERT_TRUE(body);
    writeFile(dir / "body", asText(*body));
    int status = -1;
    const std::string opened =
        runCommand("openssl enc -d -aes-" + std::to_string(c.bits) + "-cfb -nopad -K " + derived.substr(0, c.bits / 4) +
                       " -iv " + envelope->substr(0, 32) + " -in " + shellQuote((dir / "body").string()),
                   "", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(opened, plaintext);

    // Envelopes made elsewhere: any IV bytes, either case.
    for (const char* form : {"upper", "lower"}) {
      const std::string theirs = reference({"seal", c.key, "00ff7f80c3a9e282ac0102030405060a", form}, plaintext);
      EXPECT_EQ(SignTool::decrypt(theirs), plaintext) << form;
    }
    // With the same IV text, our envelope and theirs are the same text.
    EXPECT_EQ(SignTool::encryptWithIV(plaintext, "0123456789ABCDEF"),
              reference({"seal", c.key, hexOf("0123456789ABCDEF")}, plaintext));
  }
}

TEST(SignToolCipher, DecryptEdgeCases) {
  SignTool::initKeys("unused", k16);
  const std::string ivOnly = *SignTool::encrypt("");
  const std::string good = *SignTool::encrypt("payload");
  struct Case {
    std::string envelope;
    std::optional<std::string> text;
  } cases[] = {
      {"", ""},
      {ivOnly, ""},
      {lower(ivOnly), ""},
      {ivOnly.substr(0, 30), std::nullopt},  // 15 bytes: no room for an IV
      {"AB", std::nullopt},
      {good + "Z", std::nullopt},
      {" " + good, std::nullopt},
      {good, "payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignTool::decrypt(c.envelope), c.text) << '"' << c.envelope << '"';
}

TEST(SignToolCipher, WrongKeyGivesNothingWhenTheResultIsNotText) {
  // Made under one key with a fixed IV, so the outcome under the other key is fixed too.
  const std::string envelope =
      reference({"seal", k16, hexOf("AAAABBBBCCCCDDDD")}, R"({"token":"abcdefghijklmnopqrstuvwxyz0123456789"})");
  SignTool::initKeys("unused", k32);
  EXPECT_EQ(SignTool::decrypt(envelope), std::nullopt);
  SignTool::initKeys("unused", k16);
  EXPECT_EQ(SignTool::decrypt(envelope), R"({"token":"abcdefghijklmnopqrstuvwxyz0123456789"})");
}

TEST(SignToolCipher, KeysThatCannotKeyTheCipherGiveNothing) {
  SignTool::initKeys("unused", k16);
  const std::string envelope = *SignTool::encrypt("text");
  SignatureGenerator::initKeys("secret", "unused");
  for (const std::string key :
       {"", "short", "0123456789abcde", "0123456789abcdefg", "0123456789abcdefghijklmnopqrstuvw"}) {
    SCOPED_TRACE('"' + key + '"');
    SignTool::initKeys("unused", key);
    EXPECT_EQ(SignTool::encrypt("text"), std::nullopt);
    EXPECT_EQ(SignTool::decrypt(envelope), std::nullopt);
    EXPECT_EQ(SignTool::decrypt(""), std::nullopt);
    EXPECT_EQ(SignatureGenerator::signWithParams(script_bridge::Value::object()), std::nullopt);
  }
}

// The key slots start empty; a fresh process is the only place to see that.
TEST(SignToolDeathTest, NothingWorksBeforeKeySetUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !SignTool::encrypt("x") && !SignTool::decrypt("") && !SignatureGenerator::signWithParams({});
        // A cipher key without a signing secret still signs nothing.
        SignTool::initKeys("unused", k16);
        ok = ok && SignTool::encrypt("x") && !SignatureGenerator::signWithParams({});
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
