// The secure item store, the keychain of this platform: one generic-password item per
// (service, account), kept apart from the application's own files in
//   ${XDG_DATA_HOME:-$HOME/.local/share}/com.qmt.vexari.keychain/
// as the file <hex of service>.<hex of account>.item (lower-case hex of the UTF-8 bytes)
// holding exactly the item's value data.
//
// The directory and any missing parent are created 0700 and files 0600 whatever the umask;
// every file is opened relative to the checked directory, with O_NOFOLLOW and O_NONBLOCK,
// so a symlink planted at an item's path is neither read nor written through and a named
// pipe there does not hold up the caller. A directory that is not a directory of ours, or
// that group or others may use, is refused with one log line: reads then give nothing and
// writes store nothing. Items larger than kMaxItemSize read as nothing. Anything at an
// item's path that is not a regular file (a named pipe, a directory, a symlink, a socket)
// reads as no item, with one log line; add and replace remove it and put the item in its
// place, and delete removes it.
//
// Adding and replacing write a temporary file beside the item, flush it and rename it into
// place, so a reader sees the old value or the new one, never none and never a part.
//
// Thread-safe; the directory is looked up on every call, so tests may point XDG_DATA_HOME
// (or HOME) elsewhere between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"

namespace vexari::platform {

struct SecureItemKey {
  std::string service;
  std::string account;
};

class SecureItemStore {
 public:
  static constexpr std::size_t kMaxItemSize = 64 * 1024;

  // Where the store lives for the current environment; nothing when neither XDG_DATA_HOME
  // nor HOME names an absolute directory and the user database has no home either.
  static std::optional<std::filesystem::path> directory();

  // The item's file name inside directory().
  static std::string itemFileName(const SecureItemKey& key);

  // The value data of the one matching item. Fails with kNotFound when it is absent or what
  // is at its path is not a regular file, kTooLarge past kMaxItemSize, kUnavailable when
  // there is no usable store directory (refused, or no home to put it in).
  static Result<std::string> copyMatching(const SecureItemKey& key);

  // Creates the item; kAlreadyExists (and the old value kept) when it exists already. Data
  // larger than kMaxItemSize is not written (kTooLarge).
  static Status add(const SecureItemKey& key, std::string_view data);

  // Creates the item or replaces its value in one step. On failure the old value stays.
  static Status replace(const SecureItemKey& key, std::string_view data);

  // Removes the matching item; kNotFound when there is none.
  static Status deleteMatching(const SecureItemKey& key);
};

}  // namespace vexari::platform
