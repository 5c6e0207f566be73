/*
 * Keeps a JSON object of settings in memory, read from its file under the mutex on the first get,
 * set or remove, and written back whole after every set or remove. A missing file starts an empty
 * object; a file that is not a JSON object is moved aside and also starts empty.
 */
#include "platform/user_defaults.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/system_log.h"

namespace vexari::platform {
namespace {

std::filesystem::path configHome() {
  // XDG_CONFIG_HOME counts only when it is an absolute path, and an empty HOME is treated like an
  // unset one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  return std::filesystem::temp_directory_path();
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  // Made with new and never deleted, so it is never destroyed at exit.
  static UserDefaults* defaults = new UserDefaults(configHome() / "vexari" / "settings.json");
  return *defaults;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

void UserDefaults::loadLocked() {
  if (loaded_) return;
  // Set before reading so a missing or unreadable file is not read again on later calls.
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // no settings saved yet
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Keep the unreadable file for its owner instead of overwriting it with the next save.
    auto aside = file_;
    aside += ".invalid";
    std::error_code ec;
    // When the rename fails, the log line omits the note and the next save overwrites the
    // unreadable file.
    std::filesystem::rename(file_, aside, ec);
    SystemLog::write("settings file " + file_.string() + " is not a JSON object; starting with empty settings" +
                     (ec ? std::string() : " (the old file is kept as " + aside.string() + ")"));
    return;
  }
  values_ = std::move(parsed);
}

bool UserDefaults::saveLocked() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // Each save narrows the directory to 0700, also when it already existed, since
  // create_directories reports no error then.
  if (!ec) ::chmod(file_.parent_path().c_str(), 0700);
  std::string error;
  if (!writeFileAtomically(file_, values_.dump(2) + "\n", 0600, &error)) {
    SystemLog::write("cannot save settings: " + error);
    return false;
  }
  return true;
}

std::optional<nlohmann::ordered_json> UserDefaults::objectForKey(std::string_view key) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) {
  auto value = objectForKey(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool UserDefaults::setObject(std::string_view key, nlohmann::ordered_json value) {
  std::lock_guard lock(mu_);
  loadLocked();
  values_[std::string(key)] = std::move(value);
  return saveLocked();
}

bool UserDefaults::removeObject(std::string_view key) {
  std::lock_guard lock(mu_);
  loadLocked();
  // A key that is absent still leads to a full rewrite of the file.
  values_.erase(std::string(key));
  return saveLocked();
}

}  // namespace vexari::platform
