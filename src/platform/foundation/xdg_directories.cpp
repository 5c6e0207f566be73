/*
 * Resolves per-user base directories from environment variables, accepting only values that begin
 * with '/'. Config and data fall back to paths under HOME, and the password database offers a
 * separate answer for the home directory.
 */
#include "platform/foundation/xdg_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vexari::platform {

// getenv is read on every call. An unset variable gives null, and an empty one fails the '/' test
// because value[0] is '\0'.
std::optional<std::filesystem::path> absolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> configHome() {
  if (auto xdg = absolutePathFromEnvironment("XDG_CONFIG_HOME")) return xdg;
  // A relative XDG_CONFIG_HOME falls through to HOME instead of failing. For example, HOME=/home/a
  // gives /home/a/.config.
  if (auto home = absolutePathFromEnvironment("HOME")) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> dataHome() {
  if (auto xdg = absolutePathFromEnvironment("XDG_DATA_HOME")) return xdg;
  if (auto home = absolutePathFromEnvironment("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtimeDirectory() {
  return absolutePathFromEnvironment("XDG_RUNTIME_DIR");
}

// Looks up the effective uid with a 16 KiB buffer. A nonzero return (such as ERANGE when the
// buffer is too small), no entry, or a non-absolute pw_dir gives nullopt.
std::optional<std::filesystem::path> homeFromUserDatabase() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace vexari::platform
