#include "platform/secure_item_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/system_log.h"

namespace vexari::platform {
namespace {

constexpr const char* kStoreName = "com.qmt.vexari.keychain";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kItemMode = 0600;

// A descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;  // relative values are ignored
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> homeDirectory() {
  if (auto home = absoluteEnv("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Logs a refusal once, until the store has been usable again or the reason changes, so
// that a refused store does not add a line to the log on every call.
void logRefusal(const std::string& text) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard lock(mu);
  if (text == last) return;
  last = text;
  if (!text.empty()) SystemLog::write(text);
}

// Creates every missing directory above the store 0700, as the XDG base directory rules
// ask for the data home.
void createParents(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir.parent_path()) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return;
  }
}

// The checked store directory, opened; -1 when there is none or it is refused.
int openStore() {
  const auto dir = SecureItemStore::directory();
  if (!dir) {
    logRefusal("secure item store unavailable: no home directory to keep it in");
    return -1;
  }
  int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    createParents(*dir);
    if (::mkdir(dir->c_str(), kDirMode) == 0) {
      fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Made by us just now: set the mode outright, whatever the umask took away.
      if (fd >= 0) ::fchmod(fd, kDirMode);
    } else if (errno == EEXIST) {
      fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    logRefusal("secure item store unavailable: cannot open " + dir->string() + ": " + std::strerror(errno));
    return -1;
  }
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = "cannot inspect it: " + std::string(std::strerror(errno));
  } else if (st.st_uid != ::geteuid()) {
    refusal = "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refusal = "it is open to group or others (mode " + std::string(mode) + ")";
  }
  if (!refusal.empty()) {
    ::close(fd);
    logRefusal("secure item store refused: " + dir->string() + ": " + refusal);
    return -1;
  }
  logRefusal("");
  return fd;
}

}  // namespace

std::optional<std::filesystem::path> SecureItemStore::directory() {
  if (auto dataHome = absoluteEnv("XDG_DATA_HOME")) return *dataHome / kStoreName;
  if (auto home = homeDirectory()) return *home / ".local" / "share" / kStoreName;
  return std::nullopt;
}

std::string SecureItemStore::itemFileName(const SecureItemKey& key) {
  return hex(key.service) + "." + hex(key.account) + ".item";
}

std::optional<std::string> SecureItemStore::copyMatching(const SecureItemKey& key) {
  Fd dir(openStore());
  if (dir.get() < 0) return std::nullopt;
  Fd item(::openat(dir.get(), itemFileName(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (item.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(item.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Read one byte past the cap to tell a full-size item from a larger one.
  std::string data(kMaxItemSize + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(item.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxItemSize) return std::nullopt;
  data.resize(got);
  return data;
}

namespace {

SecureItemStatus writeItem(const SecureItemKey& key, std::string_view data, bool replaceExisting) {
  // What could not be read back is not written, and the old value stays.
  if (data.size() > SecureItemStore::kMaxItemSize) return SecureItemStatus::tooLarge;
  Fd dir(openStore());
  if (dir.get() < 0) return SecureItemStatus::unavailable;
  AtomicFileWriter writer(dir.get(), SecureItemStore::itemFileName(key), kItemMode);
  writer.write(data);
  if (writer.commit(replaceExisting)) return SecureItemStatus::success;
  return writer.errorNumber() == EEXIST && !replaceExisting ? SecureItemStatus::duplicateItem
                                                            : SecureItemStatus::ioError;
}

}  // namespace

SecureItemStatus SecureItemStore::add(const SecureItemKey& key, std::string_view data) {
  return writeItem(key, data, false);
}

SecureItemStatus SecureItemStore::replace(const SecureItemKey& key, std::string_view data) {
  return writeItem(key, data, true);
}

SecureItemStatus SecureItemStore::deleteMatching(const SecureItemKey& key) {
  Fd dir(openStore());
  if (dir.get() < 0) return SecureItemStatus::unavailable;
  if (::unlinkat(dir.get(), itemFileName(key).c_str(), 0) == 0) {
    ::fsync(dir.get());
    return SecureItemStatus::success;
  }
  return errno == ENOENT ? SecureItemStatus::itemNotFound : SecureItemStatus::ioError;
}

}  // namespace vexari::platform
