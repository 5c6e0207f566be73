// The small store under the device identifier: one archived text in one generic-password
// item of the secure item store, addressed by keychainQuery().
//
// Class-level operations only, no state of its own; any thread may call them. Store errors
// are never reported: a failed read is nothing, a failed write leaves the old item.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vexari::device_identity {

class KeychainManager {
 public:
  // Attribute name -> value, named as the platform's keychain names them.
  using Query = std::map<std::string, std::string>;

  // A new map on every call: item class generic password, service and account
  // "com.qmt.vexari", accessible after the first unlock.
  static Query keychainQuery();

  // Replaces the item's value by the keyed archive of `object` in one atomic step: a reader
  // sees the old value or the new one, never none, and a failed write keeps the old item.
  // A text the archive cannot carry (holding a NUL, or not UTF-8) is not stored.
  static void save(const std::string& object);

  // The stored text, or nothing when the item is absent, unreadable or not an archived text.
  static std::optional<std::string> loads();

  // Removes the item. Named delete_ because `delete` is a C++ keyword.
  static void delete_();
};

}  // namespace vexari::device_identity
