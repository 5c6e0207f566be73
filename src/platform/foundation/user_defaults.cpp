#include "platform/foundation/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/files/atomic_file_writer.h"
#include "platform/files/regular_file.h"
#include "platform/foundation/system_log.h"

namespace vexari::platform {
namespace {

constexpr std::size_t kMaxSettingsSize = 1 << 20;

// Only absolute values count: a relative one would name a place under whatever directory
// the app happens to start in.
std::optional<std::filesystem::path> configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

// Why a settings directory or file may not be trusted, or "" when it may.
std::string distrust(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "group or others may write it (mode " + std::string(mode) + ")";
  }
  return {};
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  static UserDefaults* defaults = [] {
    auto home = configHome();
    return new UserDefaults(home ? std::optional(*home / "vexari" / "settings.json") : std::nullopt);
  }();
  return *defaults;
}

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

void UserDefaults::refuseLocked(const std::string& why) {
  if (refused_) return;
  refused_ = true;
  SystemLog::write(why + "; starting with empty settings, and none will be saved");
}

int UserDefaults::openDirectoryLocked(bool create) {
  if (refused_) return -1;
  if (!file_) {
    refuseLocked("no settings: neither XDG_CONFIG_HOME nor HOME names a directory");
    return -1;
  }
  const auto dir = file_->has_parent_path() ? file_->parent_path() : std::filesystem::path(".");
  if (create) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT || create) refuseLocked("settings directory " + dir.string() + ": " + std::strerror(errno));
    return -1;
  }
  struct stat st {};
  std::string why = ::fstat(fd, &st) == 0 ? distrust(st) : std::string("cannot inspect it: ") + std::strerror(errno);
  if (!why.empty()) {
    ::close(fd);
    refuseLocked("settings directory " + dir.string() + " refused: " + why);
    return -1;
  }
  return fd;
}

void UserDefaults::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  const int dirFd = openDirectoryLocked(false);
  if (dirFd < 0) return;  // refused, or no settings saved yet
  const std::string name = file_->filename().string();
  struct stat st {};
  std::string why;
  auto text = readRegularFile(dirFd, name.c_str(), kMaxSettingsSize, &why, &st);
  if (!text) {
    const int error = errno;
    ::close(dirFd);
    if (st.st_mode != 0 || error != ENOENT) refuseLocked("settings file " + file_->string() + " refused: " + why);
    return;
  }
  if (auto distrusted = distrust(st); !distrusted.empty()) {
    ::close(dirFd);
    refuseLocked("settings file " + file_->string() + " refused: " + distrusted);
    return;
  }
  auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Keep the unreadable file for its owner instead of overwriting it with the next save.
    const std::string aside = name + ".invalid";
    const bool kept = ::renameat(dirFd, name.c_str(), dirFd, aside.c_str()) == 0;
    ::close(dirFd);
    SystemLog::write("settings file " + file_->string() + " is not a JSON object; starting with empty settings" +
                     (kept ? " (the old file is kept as " + (file_->parent_path() / aside).string() + ")" : ""));
    return;
  }
  ::close(dirFd);
  values_ = std::move(parsed);
}

bool UserDefaults::saveLocked() {
  const int dirFd = openDirectoryLocked(true);
  if (dirFd < 0) return false;
  bool ok = false;
  {
    AtomicFileWriter writer(dirFd, file_->filename().string(), 0600);  // done with dirFd when it goes
    writer.write(values_.dump(2) + "\n");
    ok = writer.commit();
    if (!ok) SystemLog::write("cannot save settings: " + writer.error());
  }
  ::close(dirFd);
  return ok;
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
  values_.erase(std::string(key));
  return saveLocked();
}

}  // namespace vexari::platform
