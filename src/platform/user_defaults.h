// Settings (user defaults): a small string-keyed store of script values kept as JSON in
// `$XDG_CONFIG_HOME/vexari/settings.json` (XDG_CONFIG_HOME defaults to ~/.config).
// Loaded on first use; every change is written at once with write-temp, fsync, rename, so
// the file always holds either the old or the new settings. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexari::platform {

class UserDefaults {
 public:
  static UserDefaults& standard();

  // A store kept in `file` (its directory is made, 0700, when the first value is saved).
  explicit UserDefaults(std::filesystem::path file);

  const std::filesystem::path& filePath() const { return file_; }

  std::optional<nlohmann::ordered_json> objectForKey(std::string_view key);
  // A text value, or nothing when absent or not a text.
  std::optional<std::string> stringForKey(std::string_view key);

  // Stores `value` under `key`; answers false (after a log line) when it could not be saved.
  bool setObject(std::string_view key, nlohmann::ordered_json value);
  bool removeObject(std::string_view key);

 private:
  void loadLocked();
  bool saveLocked();

  std::mutex mu_;
  std::filesystem::path file_;
  bool loaded_ = false;
  nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
};

}  // namespace vexari::platform
