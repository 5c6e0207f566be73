#include "device_identity/keychain_manager.h"

#include "platform/formats/keyed_archive.h"
#include "platform/keychain/secure_item_store.h"

namespace vexari::device_identity {
namespace {

constexpr const char* kService = "com.qmt.vexari";

platform::SecureItemKey itemKey(const KeychainManager::Query& query) {
  return {query.at("kSecAttrService"), query.at("kSecAttrAccount")};
}

}  // namespace

KeychainManager::Query KeychainManager::keychainQuery() {
  return {
      {"kSecClass", "kSecClassGenericPassword"},
      {"kSecAttrService", kService},
      {"kSecAttrAccount", kService},
      // Files in the store are readable whenever the user's session is, which is what
      // "after the first unlock" amounts to here.
      {"kSecAttrAccessible", "kSecAttrAccessibleAfterFirstUnlock"},
  };
}

void KeychainManager::save(const std::string& object) {
  // A text that cannot be archived (one holding a NUL) leaves the item as it is.
  const auto archive = platform::archiveText(object);
  if (!archive) return;
  // One atomic replacement rather than delete-then-add: a failed add would otherwise leave
  // no item, and a reader in between would see none.
  (void)platform::SecureItemStore::replace(itemKey(keychainQuery()), *archive);  // outcome not examined
}

std::optional<std::string> KeychainManager::loads() {
  auto data = platform::SecureItemStore::copyMatching(itemKey(keychainQuery()));
  if (!data) return std::nullopt;
  return platform::unarchiveText(*data);
}

void KeychainManager::delete_() {
  (void)platform::SecureItemStore::deleteMatching(itemKey(keychainQuery()));  // outcome not examined
}

}  // namespace vexari::device_identity
