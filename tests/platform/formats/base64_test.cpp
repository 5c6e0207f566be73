/*
 * Checks base64Encode and base64Decode on fixed pairs in both directions and on raw bytes
 * including NUL and high bytes. Malformed input must decode to nullopt.
 */
#include "platform/formats/base64.h"

#include <gtest/gtest.h>

namespace vexari::platform {
namespace {

// The test vectors of RFC 4648, section 10, both ways; and what a decoder must refuse.
TEST(Base64, RoundTripsTheStandardVectorsAndRefusesWhatIsNotBase64) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), std::optional<std::string>(plain)) << encoded;
  }
  // The length is given explicitly so that the leading NUL byte is kept instead of ending the
  // string.
  const std::string binary("\x00\xff\x10\x80", 4);
  EXPECT_EQ(base64Decode(base64Encode(binary)), binary);
  // These cover a length that is not a multiple of four, a character outside the alphabet, an
  // embedded space, and padding before data.
  for (const char* refused : {"Zg=", "Zm9v!A==", "Zm 9v", "====x==="}) {
    EXPECT_EQ(base64Decode(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace vexari::platform
