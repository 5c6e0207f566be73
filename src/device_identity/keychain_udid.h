// The device identifier: the text kept in the keychain item, or, the first time, the
// platform's per-vendor identifier, which is then stored so that later reads return it.
//
// Class-level operations only; the one keychain item is the whole state. Any thread may
// call any operation; there are no locks. Two first UDID() calls at once may both store
// the per-vendor identifier: both return the same value and one item remains.
#pragma once

#include <optional>
#include <string>

namespace vexari::device_identity {

class KeychainUDID {
 public:
  // The stored value when it is present and not empty. Otherwise the per-vendor
  // identifier, stored (the store's outcome is not examined) and returned; nothing when
  // there is none, and then nothing is stored.
  static std::optional<std::string> UDID();
  // Replaces the stored value.
  static void saveUDID(const std::string& udid);
  // Removes the item; the next UDID() stores the then current per-vendor identifier.
  static void deleteUDID();
  // The stored value as it was stored, or nothing.
  static std::optional<std::string> keychainUDID();
  // The per-vendor identifier (36 upper-case characters, 8-4-4-4-12), or nothing.
  static std::optional<std::string> UUID();
};

}  // namespace vexari::device_identity
