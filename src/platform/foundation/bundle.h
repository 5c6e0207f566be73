// The app bundle: a directory that holds Info.plist, main.jsbundle and the app's resources.
// The main bundle is the directory named by the environment variable VEXARI_BUNDLE_DIR; else
// the directory of the running executable when it holds an Info.plist (a build tree); else
// the installed bundle, `../share/vexari` from that directory (as the install rules lay it
// out) when it holds one; else the executable's directory all the same. Read once, then
// immutable: safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexari::platform {

class Bundle {
 public:
  static const Bundle& main();

  // Reads `<directory>/Info.plist` (binary or XML). A missing or unreadable Info.plist, or
  // one that is not a regular file (a named pipe there is not waited on) or is over 1 MiB,
  // gives an empty info dictionary and one log line.
  explicit Bundle(std::filesystem::path directory);

  const std::filesystem::path& bundlePath() const { return path_; }

  // The info dictionary, as a map.
  const nlohmann::ordered_json& infoDictionary() const { return info_; }

  // A text entry of the info dictionary, or nothing when absent or not a text.
  std::optional<std::string> objectForInfoDictionaryKey(std::string_view key) const;

  // `<bundle>/<name>.<extension>` (or `<name>` when the extension is empty) when such a
  // regular file exists; nothing otherwise. Names with a path separator or ".." are refused.
  std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view extension) const;

  // A build setting (VEXARI_IMAGE_KEY, VEXARI_PROXY_KEY, VEXARI_PROXY_ID, ...): the
  // environment variable of that name when set, else the value in the machine's build
  // settings file when the info dictionary names one (kBuildSettingsFileKey; an installed
  // bundle does), else the info dictionary's text entry. An empty text counts as not set.
  std::optional<std::string> buildSetting(std::string_view name) const;

  // The info dictionary key naming the build settings file (see BuildSettingsFile), read
  // once with the Info.plist; a file that is there but not fit to be used is ignored with one
  // log line.
  static constexpr const char* kBuildSettingsFileKey = "VexariBuildSettingsFile";

 private:
  void readBuildSettingsFile();

  std::filesystem::path path_;
  nlohmann::ordered_json info_;
  std::map<std::string, std::string, std::less<>> fileSettings_;
};

}  // namespace vexari::platform
