// The machine's build settings file: where an installed app finds the values that a build
// from source writes into its bundle's Info.plist (VEXARI_IMAGE_KEY, VEXARI_PROXY_KEY,
// VEXARI_PROXY_ID), so that no package carries them. A key file, for example
//
//   [Build Settings]
//   VEXARI_PROXY_ID=DemoIdent01
//
// Values are read as key-file strings (`\s` is a leading space, `\\` a backslash). Every user
// of the machine runs the app with these values, so only root may be able to change them:
// the file and its directory must belong to root, and neither group nor others may write
// them.
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/base/status.h"

namespace vexari::platform {

class BuildSettingsFile {
 public:
  static constexpr const char* kGroup = "Build Settings";
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  // The settings in `path` (absolute), name to value. kNotFound when there is no such file
  // (nothing to say then); any other failure's message says what is wrong with it and how to
  // put it right.
  static Result<std::map<std::string, std::string>> read(const std::filesystem::path& path);
};

}  // namespace vexari::platform
