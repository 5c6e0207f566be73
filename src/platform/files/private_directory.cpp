/*
 * Opens and checks directories meant for one user alone, creating missing ones with mode 0700.
 * openPrivateDirectory opens the path and creates it only when it is missing and the rule asks. It
 * then checks the fstat of the open descriptor, so the directory checked is the one held open.
 */
#include "platform/files/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vexari::platform {
namespace {

// Makes one directory 0700. Answers OK when it exists afterwards.
Status makeDirectory0700(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode is masked by the umask, so chmod sets 0700 outright.
    if (::chmod(dir.c_str(), 0700) != 0) return Status::fromErrno(errno, "cannot set the mode of " + dir.string());
    return {};
  }
  // EEXIST counts as success: the directory may have appeared after the caller's stat found it
  // missing.
  if (errno == EEXIST) return {};
  return Status::fromErrno(errno, "cannot create " + dir.string());
}

}  // namespace

Status makeDirectories0700(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // For /a/b, partial goes through /, /a and /a/b. Components that stat finds are skipped whatever
  // their type or mode.
  for (const auto& part : dir) {
    partial /= part;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) continue;
    if (Status made = makeDirectory0700(partial); !made.ok()) return made;
  }
  return {};
}

std::string privateRuleViolation(const struct stat& st, const PrivateDirectoryRule& rule) {
  if (rule.mustBeOwn && st.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
  }
  if ((st.st_mode & rule.forbiddenModeBits) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Words for what the rule forbids: any use by others, or only their writing.
    const bool anyUse = (rule.forbiddenModeBits & 055) != 0;
    return anyUse ? "it is open to group or others (mode " + std::string(mode) + ")"
                  : "group or others may write it (mode " + std::string(mode) + ")";
  }
  return {};
}

Result<Fd> openPrivateDirectory(const std::filesystem::path& dir, const PrivateDirectoryRule& rule) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rule.followLink ? 0 : O_NOFOLLOW);
  Fd fd(::open(dir.c_str(), flags));
  // Only a missing directory is created. Any other open failure is reported as it is.
  if (!fd && errno == ENOENT && rule.create) {
    if (Status made = makeDirectories0700(dir); !made.ok()) return made;
    fd.reset(::open(dir.c_str(), flags));
  }
  if (!fd) return Status::fromErrno(errno, "cannot open " + dir.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::fromErrno(errno, "cannot inspect it");
  if (std::string why = privateRuleViolation(st, rule); !why.empty()) return Status::permissionDenied(why);
  return fd;
}

}  // namespace vexari::platform
