/*
 * Keeps string-keyed JSON settings in one file that is loaded on first use and rewritten whole
 * after each change. Every public method takes mu_ and calls loadLocked, which opens the directory
 * through openDirectoryLocked, reads and checks the file, and parses it into values_. setObject
 * and removeObject then call saveLocked, which reopens the directory, creating it if needed, and
 * commits through AtomicFileWriter. Any refusal goes through refuseLocked, which sets refused_
 * once. After that, changes live only in memory and each save returns an unavailable status.
 */
#include "platform/foundation/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/no_destructor.h"
#include "platform/files/atomic_file_writer.h"
#include "platform/files/private_directory.h"
#include "platform/files/regular_file.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/xdg_directories.h"

namespace vexari::platform {
namespace {

// The read cap passed to readRegularFile: 1 << 20 = 1048576 bytes.
constexpr std::size_t kMaxSettingsSize = 1 << 20;

// Settings steer what the app runs: their directory and file must be this user's, and no one
// else may write them. A symbolic link to such a directory is fine (dotfiles are often kept
// that way): what it leads to is what is checked.
constexpr PrivateDirectoryRule kSettingsRule{
    .create = false, .mustBeOwn = true, .forbiddenModeBits = 022, .followLink = true};

}  // namespace

// The process-wide store, with its path taken from configHome(). For example,
// XDG_CONFIG_HOME=/home/a/.cfg gives /home/a/.cfg/vexari/settings.json. With no usable directory,
// file_ is empty and the first load refuses.
UserDefaults& UserDefaults::standard() {
  static NoDestructor<UserDefaults> defaults([] {
    auto home = configHome();
    return home ? std::optional(*home / "vexari" / "settings.json") : std::nullopt;
  }());
  return *defaults;
}

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

// Only the first refusal logs and sets the flag. From then on openDirectoryLocked returns no
// directory, so both loading and saving stop for the rest of the store's life.
void UserDefaults::refuseLocked(const std::string& why) {
  if (refused_) return;
  refused_ = true;
  SystemLog::write(why + "; starting with empty settings, and none will be saved");
}

// Returns the opened directory, or an empty Fd. A permission-denied status with no error number is
// logged as "refused", and other failures are logged with their message. A not-found while only
// loading (create false) is the one failure that does not refuse, so a later save can still create
// the directory.
Fd UserDefaults::openDirectoryLocked(bool create) {
  if (refused_) return Fd();
  if (!file_) {
    refuseLocked("no settings: neither XDG_CONFIG_HOME nor HOME names a directory");
    return Fd();
  }
  // A bare name such as "settings.json" has no parent path, so "." stands for the current
  // directory.
  const auto dir = file_->has_parent_path() ? file_->parent_path() : std::filesystem::path(".");
  // The rule is copied so that create can vary per call. Loading passes false, so reading never
  // makes the directory.
  PrivateDirectoryRule rule = kSettingsRule;
  rule.create = create;
  Result<Fd> opened = openPrivateDirectory(dir, rule);
  if (opened) return std::move(*opened);
  const Status& why = opened.status();
  if (why.code() == Status::Code::kPermissionDenied && why.errorNumber() == 0) {
    refuseLocked("settings directory " + dir.string() + " refused: " + why.message());
  } else if (!why.isNotFound() || create) {
    refuseLocked("settings directory " + dir.string() + ": " + why.message());
  }
  return Fd();  // refused, or no settings saved yet
}

// loaded_ is set before any work, so a failed or refused load is never retried by later calls.
void UserDefaults::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  const Fd dir = openDirectoryLocked(false);
  if (!dir) return;  // refused, or no settings saved yet
  const std::string name = file_->filename().string();
  // st starts zeroed, so after a failed read a nonzero st_mode means the file was reached.
  struct stat st {};
  Result<std::string> text = readRegularFile(dir.get(), name.c_str(), kMaxSettingsSize, &st);
  if (!text) {
    // A missing file with a zero st_mode is the normal first run and stays silent. Every other
    // failure refuses.
    if (st.st_mode != 0 || !text.status().isNotFound()) {
      refuseLocked("settings file " + file_->string() + " refused: " + text.status().message());
    }
    return;
  }
  // The file itself must pass the same rule as its directory. An empty string means no violation.
  if (auto distrusted = privateRuleViolation(st, kSettingsRule); !distrusted.empty()) {
    refuseLocked("settings file " + file_->string() + " refused: " + distrusted);
    return;
  }
  // With no callback and exceptions off, malformed JSON yields a discarded value instead of
  // throwing. A valid non-object such as [1,2] is rejected too.
  auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Keep the unreadable file for its owner instead of overwriting it with the next save.
    const std::string aside = name + ".invalid";
    // This is not a refusal, so saving stays possible. If the rename fails, the next save replaces
    // the file in place.
    const bool kept = ::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str()) == 0;
    SystemLog::write("settings file " + file_->string() + " is not a JSON object; starting with empty settings" +
                     (kept ? " (the old file is kept as " + (file_->parent_path() / aside).string() + ")" : ""));
    return;
  }
  values_ = std::move(parsed);
}

// Runs with mu_ held, after values_ has changed. It passes create=true so the first save makes the
// directory, and writes mode 0600 with a two-space indent.
Status UserDefaults::saveLocked() {
  const Fd dir = openDirectoryLocked(true);
  if (!dir) return Status::unavailable("the settings cannot be saved (see the log)");
  AtomicFileWriter writer(dir.get(), file_->filename().string(), 0600);
  (void)writer.write(values_.dump(2) + "\n");  // a failure is what commit answers
  Status committed = writer.commit();
  if (!committed.ok()) SystemLog::write("cannot save settings: " + committed.message());
  return committed;
}

// Returns a copy, so the caller keeps it after the lock is released.
std::optional<nlohmann::ordered_json> UserDefaults::objectForKey(std::string_view key) {
  MutexLock lock(mu_);
  loadLocked();
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

// Locking and loading happen inside objectForKey. A number stored under the key gives nullopt.
std::optional<std::string> UserDefaults::stringForKey(std::string_view key) {
  auto value = objectForKey(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// values_ changes even when the save fails, so later reads see the new value although the file
// does not hold it.
Status UserDefaults::setObject(std::string_view key, nlohmann::ordered_json value) {
  MutexLock lock(mu_);
  loadLocked();
  values_[std::string(key)] = std::move(value);
  return saveLocked();
}

// Erasing an absent key changes nothing but still rewrites the file.
Status UserDefaults::removeObject(std::string_view key) {
  MutexLock lock(mu_);
  loadLocked();
  values_.erase(std::string(key));
  return saveLocked();
}

}  // namespace vexari::platform
