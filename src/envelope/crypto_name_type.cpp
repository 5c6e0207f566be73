/*
 * Turns a kind into its name by using the ordinal as an index into one table, and turns a name
 * back into a kind by scanning that same table in order.
 */
#include "envelope/crypto_name_type.h"

#include <array>
#include <cstddef>

namespace vexari::envelope {
namespace {

constexpr std::array<std::string_view, 8> kNames = {
    "md5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "AESAutoEncryptWith64", "AESAutoDecryptedWith64",
};

}  // namespace

std::string_view textValue(CryptoNameType kind) {
  return kNames[static_cast<std::size_t>(kind)];
}

std::optional<CryptoNameType> cryptoNameType(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The comparison is exact, so "sha1" finds nothing. The table order must match the
    // enumeration's declaration order for both directions to agree.
    if (kNames[i] == text) return static_cast<CryptoNameType>(i);
  }
  return std::nullopt;
}

}  // namespace vexari::envelope
