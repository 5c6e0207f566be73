/*
 * Reads a build settings key file only when nothing but root can change it or the directory
 * holding it. The directory is opened and its ownership and mode checked first. The file is then
 * read through that directory's descriptor, and its own ownership and mode are checked. Finally it
 * is parsed with GLib's key file reader, and the keys of group kGroup become a map from key to
 * text.
 */
#include "platform/foundation/build_settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/base/fd.h"
#include "platform/files/regular_file.h"

namespace vexari::platform {
namespace {

// Why `st` may be changed by someone other than root, or "" when only root may change it.
std::string notRootOnly(const struct stat& st) {
  if (st.st_uid != 0) return "it belongs to uid " + std::to_string(st.st_uid) + ", not to root";
  // 022 picks the group and other write bits: mode 0664 gives 020, so it is refused and reported
  // as "0664".
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("group or others may write it (mode ") + mode + ")";
  }
  return "";
}

constexpr const char* kRemedy =
    "; only root may be able to change it: run sudo chown root:root and sudo chmod go-w on it";

}  // namespace

Result<std::map<std::string, std::string>> BuildSettingsFile::read(const std::filesystem::path& path) {
  if (!path.is_absolute() || !path.has_filename()) {
    return Status::invalidArgument("the build settings file " + path.string() + " is not an absolute file path");
  }
  const auto dir = path.parent_path();
  // The file is read relative to this descriptor, so the directory whose ownership is checked is
  // the one the file comes from.
  const Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    const int error = errno;
    if (error == ENOENT) return Status::notFound("there is no " + dir.string());
    return Status::fromErrno(error, "cannot open " + dir.string());
  }
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0) return Status::fromErrno(errno, "cannot examine " + dir.string());
  if (auto why = notRootOnly(st); !why.empty()) return Status::permissionDenied(dir.string() + ": " + why + kRemedy);

  const auto bytes = readRegularFile(dirFd.get(), path.filename().c_str(), kMaxBytes, &st);
  if (!bytes) {
    if (bytes.status().isNotFound() && st.st_mode == 0) return bytes.status();
    return bytes.status().withContext(path.string());
  }
  // The check runs again with `st` as readRegularFile left it, so that the file is held to the
  // rule as well as its directory.
  if (auto why = notRootOnly(st); !why.empty()) return Status::permissionDenied(path.string() + ": " + why + kRemedy);

  g_autoptr(GKeyFile) keyFile = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(keyFile, bytes->data(), bytes->size(), G_KEY_FILE_NONE, &error)) {
    return Status::invalidArgument(path.string() + " is not a key file (" + error->message + "); fix it");
  }
  std::map<std::string, std::string> settings;
  g_auto(GStrv) keys = g_key_file_get_keys(keyFile, kGroup, nullptr, nullptr);
  // GLib answers null when the group is absent, so a file without it yields an empty map.
  for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
    g_autofree gchar* value = g_key_file_get_string(keyFile, kGroup, *key, nullptr);
    // A key whose value cannot be read as a string is left out of the map rather than failing the
    // read.
    if (value != nullptr) settings.emplace(*key, value);
  }
  return settings;
}

}  // namespace vexari::platform
