// The user's desktop entry for vexari: `$XDG_DATA_HOME/applications/vexari.desktop`
// (`~/.local/share` when XDG_DATA_HOME is unset or not absolute). Desktops take the
// application's icon, its name and its `vexari:` link handler from it, so it is where the
// alternate icon of the application lives on this platform.
//
// The entry is read and written with GLib's GKeyFile, keeping the keys, groups, comments and
// translations a user added. When missing it is created with the keys a desktop entry needs
// (Type, Version, Name, Exec of this executable with `%u`, Terminal, MimeType for
// `x-scheme-handler/vexari`, Categories); keys that are already there are never changed
// except Icon. Replacement is atomic (AtomicFileWriter), so a crash leaves the old entry or
// the new one. Something at that path that is not a regular file (a FIFO, a device, a
// directory, a symbolic link), an entry larger than kMaxEntryBytes, or one that does not
// parse is refused and left as it is. There is no fallback to a shared directory: without
// HOME and XDG_DATA_HOME the change fails.
//
// After each change the desktop's cache of the applications folder is brought up to date
// with update-desktop-database (desktop-file-utils), the tool a package's install runs for
// the system folder: GIO (`gio open`) and xdg-open learn from that cache which entry handles
// `vexari:` links. The entry shadows a packaged one of the same name, so links keep reaching
// vexari whichever is installed. A cache that cannot be updated is one log line saying what
// to run, and does not fail the change.
//
// Threads: any thread, but one change at a time per process (the UI model calls it from
// the main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/status.h"

namespace vexari::platform {

class DesktopEntry {
 public:
  static constexpr const char* kFileName = "vexari.desktop";
  static constexpr const char* kGroup = "Desktop Entry";
  static constexpr std::size_t kMaxEntryBytes = 1 << 20;
  // How long the cache update may take before it is left to finish on its own.
  static constexpr std::chrono::milliseconds kCacheUpdateTimeout{5000};

  // `<data home>/applications`; a failure saying what to do when neither XDG_DATA_HOME nor
  // HOME names an absolute directory.
  static Result<std::filesystem::path> applicationsDirectory();

  // Sets `Icon=` to `iconPath` (made absolute), creating the entry when missing; nothing
  // (`Icon` removed) selects the application's default icon. A failure's message says what
  // went wrong and what to do.
  static Status setIcon(const std::optional<std::filesystem::path>& iconPath);

  // The value of the Exec key for `program`: quoted as the desktop-entry rules ask when it
  // holds a reserved character, `%` doubled, then ` %u`.
  static std::string execLine(const std::string& program);
};

}  // namespace vexari::platform
