// Settings (user defaults): a small string-keyed store of script values kept as JSON in
// `$XDG_CONFIG_HOME/vexari/settings.json` (XDG_CONFIG_HOME defaults to $HOME/.config).
// Loaded on first use; every change is written at once with write-temp, fsync, rename, so
// the file always holds either the old or the new settings. Thread-safe.
//
// Settings steer what the app runs (the development server's address among them), so they
// are taken only from a place that is the user's own: with neither XDG_CONFIG_HOME nor HOME
// set there are no settings (never a shared directory such as /tmp), and a settings
// directory or file that belongs to another user, or that group or others may write, is
// refused. Either way the store starts empty, saves nothing, and says why in one log line.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/fd.h"
#include "platform/base/mutex.h"
#include "platform/base/status.h"

namespace vexari::platform {

class UserDefaults {
 public:
  static UserDefaults& standard();

  // A store kept in `file` (its directory is made, 0700, when the first value is saved).
  // Without a file the store holds nothing and saves nothing.
  explicit UserDefaults(std::optional<std::filesystem::path> file);

  const std::optional<std::filesystem::path>& filePath() const { return file_; }

  std::optional<nlohmann::ordered_json> objectForKey(std::string_view key);
  // A text value, or nothing when absent or not a text.
  std::optional<std::string> stringForKey(std::string_view key);

  // Stores `value` under `key`; a failure (also logged) when it could not be saved.
  Status setObject(std::string_view key, nlohmann::ordered_json value);
  Status removeObject(std::string_view key);

 private:
  void loadLocked() VEXARI_REQUIRES(mu_);
  Status saveLocked() VEXARI_REQUIRES(mu_);
  // The settings directory, opened and checked; none (after the one log line) when refused.
  Fd openDirectoryLocked(bool create) VEXARI_REQUIRES(mu_);
  void refuseLocked(const std::string& why) VEXARI_REQUIRES(mu_);

  Mutex mu_;
  std::optional<std::filesystem::path> file_ VEXARI_GUARDED_BY(mu_);
  bool loaded_ VEXARI_GUARDED_BY(mu_) = false;
  bool refused_ VEXARI_GUARDED_BY(mu_) = false;  // refused once, with its log line: later calls stay quiet
  nlohmann::ordered_json values_ VEXARI_GUARDED_BY(mu_) = nlohmann::ordered_json::object();
};

}  // namespace vexari::platform
