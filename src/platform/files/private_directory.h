// Directories that must be the user's own: the settings, the secure item store, the link
// channel, the desktop entries. Each is opened (made first when asked) and checked, by the
// rule its user sets, before anything in it is trusted.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "platform/base/fd.h"
#include "platform/base/status.h"

namespace vexari::platform {

struct PrivateDirectoryRule {
  // Make the directory, and every missing directory above it, with mode 0700 whatever the
  // umask (the base-directory rules ask for that of the data and config homes).
  bool create = false;
  // The directory must belong to this user (its effective uid).
  bool mustBeOwn = true;
  // Mode bits it must not have: 022 (no one else may write it) or 077 (no one else may use
  // it at all).
  mode_t forbiddenModeBits = 077;
  // Open it through a symbolic link in its last component (the link's target is what is
  // checked); otherwise a link there is refused.
  bool followLink = false;
};

// The directory `dir`, opened read-only, when it passes `rule`.
// Failures say why in words for a person: "it belongs to uid 1001, not to this user", "it is
// open to group or others (mode 0755)", "group or others may write it (mode 0775)", "cannot
// create /x: Permission denied" (kNotFound when it does not exist and is not to be made).
Result<Fd> openPrivateDirectory(const std::filesystem::path& dir, const PrivateDirectoryRule& rule);

// Why a file or directory with status `st` fails `rule` ("" when it passes): the owner and
// mode checks of openPrivateDirectory, for files opened some other way.
std::string privateRuleViolation(const struct stat& st, const PrivateDirectoryRule& rule);

// Makes `dir` and every missing directory above it with mode 0700 (set outright, so that a
// restrictive umask cannot leave a directory its owner cannot use). Directories that exist
// already are left as they are.
Status makeDirectories0700(const std::filesystem::path& dir);

}  // namespace vexari::platform
