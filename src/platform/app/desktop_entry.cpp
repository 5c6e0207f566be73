/*
 * Sets or removes the Icon key of the user's vexari desktop entry while keeping everything else in
 * it. setIcon resolves the applications directory and the absolute icon path first, opens the
 * directory, reads any existing entry with a size cap and without following links, and loads it
 * into a GKeyFile. fillEntry then adds only the required keys that are absent and sets or removes
 * Icon, and the result replaces the file atomically with the old file's permission bits. Only
 * after a successful write does updateApplicationsCache run update-desktop-database within
 * kCacheUpdateTimeout; its failures are logged and never fail setIcon.
 */
#include "platform/app/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/app/child_process.h"
#include "platform/base/fd.h"
#include "platform/files/atomic_file_writer.h"
#include "platform/files/private_directory.h"
#include "platform/files/regular_file.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/xdg_directories.h"

namespace vexari::platform {
namespace {

std::optional<std::string> thisExecutable() {
  std::error_code ec;
  // Names the running binary; a read failure or empty result becomes nothing, which fillEntry
  // turns into kUnavailable.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

bool isUtf8(const std::string& s) {
  // GKeyFile values must be UTF-8, so paths are checked before they are stored.
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

void setIfMissing(GKeyFile* kf, const char* key, const std::string& value) {
  // A value the user already has is kept as it is.
  if (!g_key_file_has_key(kf, DesktopEntry::kGroup, key, nullptr)) {
    g_key_file_set_string(kf, DesktopEntry::kGroup, key, value.c_str());
  }
}

// Brings the desktop's cache of `dir` (mimeinfo.cache) up to date; a failure is a log line.
void updateApplicationsCache(const std::filesystem::path& dir) {
  Status outcome;
  // An argument vector, not a shell command line, so the directory is one argument whatever it
  // contains.
  auto tool = ChildProcess::start({"update-desktop-database", "-q", dir.string()});
  if (!tool) {
    // A missing tool gets a message naming its package; other start failures are kept as they are.
    outcome = tool.status().isNotFound()
                  ? Status::notFound("update-desktop-database is not installed (package desktop-file-utils)")
                  : tool.status();
  } else if (auto status = tool->waitFor(DesktopEntry::kCacheUpdateTimeout); !status) {
    outcome = status.status();
  } else if (*status != 0) {
    outcome = Status::ioError("update-desktop-database failed with status " + std::to_string(*status));
  }
  if (!outcome.ok()) {
    SystemLog::write("vexari: links may not reach vexari until `update-desktop-database " + dir.string() +
                     "` runs: " + outcome.message());
  }
}

}  // namespace

Result<std::filesystem::path> DesktopEntry::applicationsDirectory() {
  // No data home gives kNotFound with advice, since there is no shared directory to fall back to.
  if (auto data = dataHome()) return *data / "applications";
  return Status::notFound(
      "cannot find the user's data directory for the desktop entry: neither XDG_DATA_HOME nor HOME is set "
      "to an absolute path; set HOME and try again");
}

std::string DesktopEntry::execLine(const std::string& program) {
  // Any one of these in the path makes the whole argument quoted.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  const bool quote = program.find_first_of(kReserved) != std::string::npos;
  for (char c : program) {
    // Doubled whether quoted or not, so `/opt/a%b/vexari` becomes `/opt/a%%b/vexari %u`.
    if (c == '%') {
      arg += "%%";
      continue;
    }
    // Inside quotes only these four are escaped: `/home/me/My Apps/vexari` becomes `"/home/me/My
    // Apps/vexari" %u`.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    arg += c;
  }
  if (quote) arg = '"' + arg + '"';
  // `%u` is the field code through which the desktop passes one URL.
  return arg + " %u";
}

namespace {

// Why the entry that is there cannot be read (`st` is what was found there, if anything).
Status unreadableEntry(const std::string& where, const Status& read, const struct stat& st) {
  // The file is read without following links, so a symbolic link shows up here as itself.
  if (S_ISLNK(st.st_mode)) {
    return Status::invalidArgument(where + " is a symbolic link, not a regular file; replace it with the file itself");
  }
  // A zero mode means nothing was found there, so only an existing non-regular object gets this
  // message.
  if (st.st_mode != 0 && !S_ISREG(st.st_mode)) {
    return Status::invalidArgument(where + " is not a regular file; remove it or put a desktop entry there");
  }
  if (read.code() == Status::Code::kTooLarge) {
    return Status::tooLarge(where + " is larger than " + std::to_string(DesktopEntry::kMaxEntryBytes) +
                            " bytes, which no desktop entry needs; shorten or remove it");
  }
  return read.withContext("cannot read " + where);
}

// The keys the entry needs, where it lacks them, and its icon (`icon` empty: none).
Status fillEntry(GKeyFile* kf, const std::optional<std::string>& icon) {
  setIfMissing(kf, "Type", "Application");
  setIfMissing(kf, "Version", "1.4");
  setIfMissing(kf, "Name", "Vexari");
  // The executable's path is looked up only when Exec is missing; a failure stops before anything
  // is written.
  if (!g_key_file_has_key(kf, DesktopEntry::kGroup, "Exec", nullptr)) {
    const auto program = thisExecutable();
    if (!program)
      return Status::unavailable("cannot find the path of the running vexari for the desktop entry's Exec key");
    if (!isUtf8(*program)) {
      return Status::invalidArgument("the path of vexari (" + *program + ") is not UTF-8 text; move it and try again");
    }
    setIfMissing(kf, "Exec", DesktopEntry::execLine(*program));
  }
  setIfMissing(kf, "Terminal", "false");
  setIfMissing(kf, "MimeType", "x-scheme-handler/vexari;");
  setIfMissing(kf, "Categories", "AudioVideo;Video;Player;");
  // Icon is the only key that is overwritten or removed whatever the entry held.
  if (icon) {
    g_key_file_set_string(kf, DesktopEntry::kGroup, "Icon", icon->c_str());
  } else {
    g_key_file_remove_key(kf, DesktopEntry::kGroup, "Icon", nullptr);
  }
  return {};
}

Result<std::optional<std::string>> absoluteIcon(const std::optional<std::filesystem::path>& iconPath) {
  // No icon path is a success holding nothing, which makes fillEntry remove Icon.
  if (!iconPath) return std::optional<std::string>();
  std::error_code ec;
  // Relative paths are resolved against the current directory and cleaned: from /home/me,
  // `icons/../a.png` becomes `/home/me/a.png`.
  std::string icon = std::filesystem::absolute(*iconPath, ec).lexically_normal().string();
  if (ec)
    return Status::invalidArgument("cannot make the icon path " + iconPath->string() + " absolute: " + ec.message());
  if (!isUtf8(icon)) {
    return Status::invalidArgument("the icon path " + icon + " is not UTF-8 text, which a desktop entry cannot hold");
  }
  return std::optional<std::string>(std::move(icon));
}

}  // namespace

Status DesktopEntry::setIcon(const std::optional<std::filesystem::path>& iconPath) {
  const Result<std::filesystem::path> dir = applicationsDirectory();
  if (!dir) return dir.status();
  const std::string where = (*dir / kFileName).string();
  // Resolved before touching the disk, so a bad icon path fails without creating the directory.
  const Result<std::optional<std::string>> icon = absoluteIcon(iconPath);
  if (!icon) return icon.status();

  // Made owner-only when missing, as the base-directory rules ask; a directory that is there
  // already is used as it is.
  const Result<Fd> dirFd =
      openPrivateDirectory(*dir, {.create = true, .mustBeOwn = false, .forbiddenModeBits = 0, .followLink = true});
  if (!dirFd) return dirFd.status();

  // Never blocks on what is there (a FIFO must not hold the application up) and never
  // follows a symbolic link.
  struct stat st {};
  const Result<std::string> bytes = readRegularFile(dirFd->get(), kFileName, kMaxEntryBytes, &st);
  const bool exists = bytes.ok();
  // A failed read is fine only when nothing exists there (not found, zero mode); every other
  // failure is explained by unreadableEntry.
  if (!bytes && !(bytes.status().isNotFound() && st.st_mode == 0)) return unreadableEntry(where, bytes.status(), st);
  // An existing entry keeps its permission bits; a new one gets 0644.
  const mode_t mode = exists ? (st.st_mode & 0777) : 0644;

  g_autoptr(GKeyFile) kf = g_key_file_new();
  if (exists) {
    g_autoptr(GError) err = nullptr;
    // Comments and translations are loaded so that rewriting the file keeps them.
    if (!g_key_file_load_from_data(kf, bytes->data(), bytes->size(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   &err)) {
      return Status::invalidArgument(where + " is not a valid desktop entry (" + err->message +
                                     "); fix it, or remove it to have it made anew");
    }
  }
  // Runs after loading, so values from the file win over the defaults.
  if (Status filled = fillEntry(kf, *icon); !filled.ok()) return filled;

  gsize length = 0;
  g_autofree gchar* text = g_key_file_to_data(kf, &length, nullptr);
  AtomicFileWriter writer(dirFd->get(), kFileName, mode);
  (void)writer.write(std::string_view(text, length));  // a failure is what commit answers
  const Status written = writer.commit().withContext("cannot write " + where);
  // The cache is refreshed only when the new entry is really in place.
  if (written.ok()) updateApplicationsCache(*dir);
  return written;
}

}  // namespace vexari::platform
