/*
 * Thin wrappers over KeychainManager and the per-vendor identifier; only UDID() combines them,
 * reading the item first and writing only when that read gives nothing usable.
 */
#include "device_identity/keychain_udid.h"

#include "device_identity/keychain_manager.h"
#include "platform/keychain/vendor_identifier.h"

namespace vexari::device_identity {

std::optional<std::string> KeychainUDID::UDID() {
  auto stored = keychainUDID();
  // An empty stored text counts as a missing item, so it is replaced by the per-vendor identifier.
  if (stored && !stored->empty()) return stored;
  auto fresh = UUID();
  if (!fresh || fresh->empty()) return std::nullopt;
  // Returned even when the store refuses it: the caller still gets this run's identifier.
  KeychainManager::save(*fresh);
  return fresh;
}

void KeychainUDID::saveUDID(const std::string& udid) {
  KeychainManager::save(udid);
}

void KeychainUDID::deleteUDID() {
  KeychainManager::delete_();
}

std::optional<std::string> KeychainUDID::keychainUDID() {
  return KeychainManager::loads();
}

std::optional<std::string> KeychainUDID::UUID() {
  return platform::identifierForVendor();
}

}  // namespace vexari::device_identity
