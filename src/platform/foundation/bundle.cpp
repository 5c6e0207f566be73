/*
 * Finds the main bundle's directory, loads its Info.plist into a JSON dictionary, and merges in
 * the machine's build settings file that the dictionary names. Bundle::main builds one instance on
 * first use. The constructor must set info_ before it calls readBuildSettingsFile, because that
 * method looks up its key there. buildSetting then checks the environment first, then the file's
 * settings, then the dictionary.
 */
#include "platform/foundation/bundle.h"

#include <fcntl.h>

#include <cstdlib>
#include <system_error>

#include "platform/base/no_destructor.h"
#include "platform/files/regular_file.h"
#include "platform/formats/property_list.h"
#include "platform/foundation/build_settings_file.h"
#include "platform/foundation/system_log.h"

namespace vexari::platform {
namespace {

// An Info.plist is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxInfoPlistSize = 1 << 20;

// symlink_status does not follow links, so a symlink named Info.plist does not count. A lookup
// error gives a non-regular status, which reads as false.
bool holdsInfoPlist(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "Info.plist", ec));
}

std::filesystem::path defaultBundleDirectory() {
  if (const char* dir = std::getenv("VEXARI_BUNDLE_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir);
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current directory is used; if that also fails, current_path
  // returns an empty path.
  if (ec) return std::filesystem::current_path(ec);
  const auto exeDir = exe.parent_path();
  if (holdsInfoPlist(exeDir)) return exeDir;
  // VEXARI_INSTALLED_BUNDLE_DIR: the installed bundle's path relative to the installed
  // executable's directory, from the build's install directories.
  if (auto installed = (exeDir / VEXARI_INSTALLED_BUNDLE_DIR).lexically_normal(); holdsInfoPlist(installed)) {
    return installed;
  }
  return exeDir;
}

}  // namespace

const Bundle& Bundle::main() {
  static const NoDestructor<Bundle> bundle(defaultBundleDirectory());  // read by threads that outlive main
  return *bundle;
}

// info_ starts as an empty object, so every early return below still leaves a valid dictionary.
Bundle::Bundle(std::filesystem::path directory) : path_(std::move(directory)), info_(nlohmann::ordered_json::object()) {
  const auto plistPath = path_ / "Info.plist";
  const auto bytes = readRegularFile(AT_FDCWD, plistPath.c_str(), kMaxInfoPlistSize);
  if (!bytes) {
    SystemLog::write("bundle " + path_.string() + " has no readable Info.plist (" + bytes.status().message() +
                     "); its info dictionary is empty");
    return;
  }
  auto info = readPropertyList(*bytes);
  if (!info) {
    SystemLog::write(plistPath.string() + " is refused: " + info.status().message() + "; ignoring it");
    return;
  }
  if (!info->is_object()) {
    SystemLog::write(plistPath.string() + " is not a property list with a dictionary at its root; ignoring it");
    return;
  }
  // Build settings are read only after a plist is accepted, so a refused plist also means no file
  // settings.
  info_ = std::move(*info);
  readBuildSettingsFile();
}

void Bundle::readBuildSettingsFile() {
  const auto file = objectForInfoDictionaryKey(kBuildSettingsFileKey);
  // With no key, or a key that is not text, fileSettings_ stays empty and only the environment and
  // the dictionary count.
  if (!file) return;
  auto settings = BuildSettingsFile::read(*file);
  if (settings) {
    fileSettings_.insert(settings->begin(), settings->end());
  } else if (!settings.status().isNotFound()) {
    SystemLog::write("ignoring the build settings file: " + settings.status().message());
  }
}

std::optional<std::string> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = info_.find(std::string(key));
  // Numbers, booleans and other non-text values count as absent.
  if (it == info_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name, std::string_view extension) const {
  // These checks keep the result a direct child of the bundle directory. For example, "icon" with
  // "png" gives "<bundle>/icon.png".
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  if (extension.find('/') != std::string_view::npos) return std::nullopt;
  std::string file(name);
  if (!extension.empty()) {
    file.push_back('.');
    file.append(extension);
  }
  auto candidate = path_ / file;
  std::error_code ec;
  // This follows symlinks, and a lookup error counts as no file.
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::string> Bundle::buildSetting(std::string_view name) const {
  const std::string key(name);
  // getenv needs a NUL-terminated name, hence the copy. A variable that is set but empty falls
  // through to the file.
  if (const char* env = std::getenv(key.c_str()); env != nullptr && *env != '\0') return std::string(env);
  if (auto it = fileSettings_.find(key); it != fileSettings_.end() && !it->second.empty()) return it->second;
  auto value = objectForInfoDictionaryKey(key);
  // Example: with the variable unset and the file holding VEXARI_PROXY_ID=DemoIdent01, that value
  // wins whatever the plist says. An empty plist text gives nothing.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace vexari::platform
