// Where a user's files live, by the XDG base-directory rules. Only absolute values count: a
// relative one would name a place under whatever directory the app happens to start in. There
// is never a fallback to a shared directory such as /tmp: no answer means no such place.
//
// Stateless; safe from any thread. The environment is read on every call.
#pragma once

#include <filesystem>
#include <optional>

namespace vexari::platform {

// The path in the environment variable `name` when it is absolute; unset, empty and relative
// values are not usable.
std::optional<std::filesystem::path> absolutePathFromEnvironment(const char* name);

// $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> configHome();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> dataHome();
// $XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> runtimeDirectory();
// The home directory the user database gives this user (for when HOME is unset).
std::optional<std::filesystem::path> homeFromUserDatabase();

}  // namespace vexari::platform
