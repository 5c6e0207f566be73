// CryptoNameType: the vocabulary of digest and cipher kinds. Each kind's text value is its own
// name, case included; no algorithm, key or format is attached to any kind. Equality and
// hashing are those of the enumeration. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vexari::envelope {

// Declaration order is the ordinal.
enum class CryptoNameType {
  md5,
  SHA1,
  SHA224,
  SHA256,
  SHA384,
  SHA512,
  AESAutoEncryptWith64,
  AESAutoDecryptedWith64,  // "Decrypted", unlike its enciphering twin
};

// The kind's text value: its name as declared above.
std::string_view textValue(CryptoNameType kind);

// The kind whose text value equals `text` exactly (case, blanks and all); nothing otherwise.
std::optional<CryptoNameType> cryptoNameType(std::string_view text);

}  // namespace vexari::envelope
