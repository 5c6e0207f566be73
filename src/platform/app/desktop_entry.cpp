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

#include "platform/files/atomic_file_writer.h"
#include "platform/files/regular_file.h"

namespace vexari::platform {
namespace {

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;
using GText = std::unique_ptr<gchar, GFree>;

// A GError that frees itself.
struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e ? e->message : "unknown error"; }
};

// Makes `dir` and any missing parent, new ones owner-only as the base-directory rules ask.
std::string makeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create the directory " + partial.string() + ": " + std::strerror(errno);
    }
  }
  return {};
}

std::optional<std::string> thisExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

bool isUtf8(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Reads the whole entry into `out` without blocking on it. Answers "" or why it refused.
std::string readEntry(int fd, const std::string& where, std::string& out, mode_t& mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot read " + where + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) {
    return where + " is not a regular file; remove it or put a desktop entry there";
  }
  mode = st.st_mode & 0777;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "cannot read " + where + ": " + std::strerror(errno);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > DesktopEntry::kMaxEntryBytes) {
      return where + " is larger than " + std::to_string(DesktopEntry::kMaxEntryBytes) +
             " bytes, which no desktop entry needs; shorten or remove it";
    }
  }
}

void setIfMissing(GKeyFile* kf, const char* key, const std::string& value) {
  if (!g_key_file_has_key(kf, DesktopEntry::kGroup, key, nullptr)) {
    g_key_file_set_string(kf, DesktopEntry::kGroup, key, value.c_str());
  }
}

}  // namespace

std::optional<std::filesystem::path> DesktopEntry::applicationsDirectory(std::string* error) {
  if (auto data = absolutePathFromEnvironment("XDG_DATA_HOME")) return *data / "applications";
  if (auto home = absolutePathFromEnvironment("HOME")) return *home / ".local" / "share" / "applications";
  if (error) {
    *error =
        "cannot find the user's data directory for the desktop entry: neither XDG_DATA_HOME nor HOME is set "
        "to an absolute path; set HOME and try again";
  }
  return std::nullopt;
}

std::string DesktopEntry::execLine(const std::string& program) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  const bool quote = program.find_first_of(kReserved) != std::string::npos;
  for (char c : program) {
    if (c == '%') {
      arg += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    arg += c;
  }
  if (quote) arg = '"' + arg + '"';
  return arg + " %u";
}

std::string DesktopEntry::setIcon(const std::optional<std::filesystem::path>& iconPath) {
  std::string error;
  const auto dir = applicationsDirectory(&error);
  if (!dir) return error;
  const std::string where = (*dir / kFileName).string();

  std::string icon;
  if (iconPath) {
    std::error_code ec;
    icon = std::filesystem::absolute(*iconPath, ec).lexically_normal().string();
    if (ec) return "cannot make the icon path " + iconPath->string() + " absolute: " + ec.message();
    if (!isUtf8(icon)) return "the icon path " + icon + " is not UTF-8 text, which a desktop entry cannot hold";
  }

  if (auto made = makeDirectories(*dir); !made.empty()) return made;
  Fd dirFd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return "cannot open the directory " + dir->string() + ": " + std::strerror(errno);

  // O_NONBLOCK: a FIFO put at the entry's path must not hold the application up.
  std::string bytes;
  mode_t mode = 0644;
  bool exists = true;
  {
    Fd fd(::openat(dirFd.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) {
        exists = false;
      } else if (errno == ELOOP) {
        return where + " is a symbolic link, not a regular file; replace it with the file itself";
      } else {
        return "cannot open " + where + ": " + std::strerror(errno);
      }
    } else if (auto why = readEntry(fd.get(), where, bytes, mode); !why.empty()) {
      return why;
    }
  }

  KeyFile kf(g_key_file_new());
  if (exists) {
    Error err;
    if (!g_key_file_load_from_data(kf.get(), bytes.data(), bytes.size(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   &err.e)) {
      return where + " is not a valid desktop entry (" + err.text() + "); fix it, or remove it to have it made anew";
    }
  }
  setIfMissing(kf.get(), "Type", "Application");
  setIfMissing(kf.get(), "Version", "1.4");
  setIfMissing(kf.get(), "Name", "Vexari");
  if (!g_key_file_has_key(kf.get(), kGroup, "Exec", nullptr)) {
    const auto program = thisExecutable();
    if (!program) return "cannot find the path of the running vexari for the desktop entry's Exec key";
    if (!isUtf8(*program)) return "the path of vexari (" + *program + ") is not UTF-8 text; move it and try again";
    setIfMissing(kf.get(), "Exec", execLine(*program));
  }
  setIfMissing(kf.get(), "Terminal", "false");
  setIfMissing(kf.get(), "MimeType", "x-scheme-handler/vexari;");
  setIfMissing(kf.get(), "Categories", "AudioVideo;Video;Player;");
  if (iconPath) {
    g_key_file_set_string(kf.get(), kGroup, "Icon", icon.c_str());
  } else {
    g_key_file_remove_key(kf.get(), kGroup, "Icon", nullptr);
  }

  gsize length = 0;
  GText text(g_key_file_to_data(kf.get(), &length, nullptr));
  AtomicFileWriter writer(dirFd.get(), kFileName, mode);
  if (!writer.write(std::string_view(text.get(), length)) || !writer.commit()) {
    return "cannot write " + where + ": " + writer.error();
  }
  return {};
}

}  // namespace vexari::platform
