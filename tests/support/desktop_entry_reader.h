// Reading a desktop entry as a desktop would, for tests: one key with GLib, and what
// desktop-file-validate says of the whole file.
#pragma once

#include <glib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/app/desktop_entry.h"
#include "support/test_support.h"

namespace vexari::testing {

// One key of the desktop entry's main group, read with GLib; nothing when absent.
inline std::optional<std::string> entryKey(const std::filesystem::path& entry, const char* key) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(kf, platform::DesktopEntry::kGroup, key, nullptr)) {
      out = v;
      g_free(v);
    }
  }
  g_key_file_free(kf);
  return out;
}

// What desktop-file-validate says about `entry`; empty when it accepts it.
inline std::string validatorComplaints(const std::filesystem::path& entry) {
  int status = -1;
  const std::string out = runCommand("desktop-file-validate '" + entry.string() + "' 2>&1", {}, &status);
  if (status == 127) return "desktop-file-validate is not installed (scripts/install-deps installs it)";
  return status == 0 && out.find("error") == std::string::npos ? std::string()
                                                               : out + " (status " + std::to_string(status) + ")";
}

}  // namespace vexari::testing
