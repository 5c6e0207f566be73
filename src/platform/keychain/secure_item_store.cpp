#include "platform/keychain/secure_item_store.h"

#include <dirent.h>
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

#include "platform/files/atomic_file_writer.h"
#include "platform/files/regular_file.h"
#include "platform/foundation/system_log.h"

namespace vexari::platform {
namespace {

constexpr const char* kStoreName = "com.qmt.vexari.keychain";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kItemMode = 0600;

std::optional<std::filesystem::path> homeDirectory() {
  if (auto home = absolutePathFromEnvironment("HOME")) return home;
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

// Logs `text` once, until it is cleared ("") or another text comes, so that one lasting
// fault does not add a line to the log on every call.
class LogOnce {
 public:
  void operator()(const std::string& text) {
    std::lock_guard lock(mu_);
    if (text == last_) return;
    last_ = text;
    if (!text.empty()) SystemLog::write(text);
  }

 private:
  std::mutex mu_;
  std::string last_;
};

// A refused or missing store directory.
void logRefusal(const std::string& text) {
  static LogOnce log;
  log(text);
}

// Something at an item's path that is not an item; cleared once an item is written there.
void logItemNote(const std::string& text) {
  static LogOnce log;
  log(text);
}

// Makes the directory `dir` 0700. A directory made here gets that mode outright: under a
// restrictive umask (0277, say) mkdir alone would leave it without write or search
// permission for its owner, and nothing could be made inside it. Answers "" when `dir`
// exists afterwards, otherwise what failed.
std::string makeDirectory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    if (::chmod(dir.c_str(), kDirMode) != 0)
      return "cannot set the mode of " + dir.string() + ": " + std::strerror(errno);
    return {};
  }
  if (errno == EEXIST) return {};
  return "cannot create " + dir.string() + ": " + std::strerror(errno);
}

// Creates every missing directory above the store 0700, as the XDG base directory rules
// ask for the data home. Directories that exist already are left as they are.
std::string createParents(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir.parent_path()) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (auto error = makeDirectory(prefix); !error.empty()) return error;
  }
  return {};
}

// The checked store directory, opened, and its path.
struct Store {
  int fd = -1;  // -1 when there is none or it is refused
  std::filesystem::path path;
};

Store openStore() {
  const auto dir = SecureItemStore::directory();
  if (!dir) {
    logRefusal("secure item store unavailable: no home directory to keep it in");
    return {};
  }
  int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string error;
  if (fd < 0 && errno == ENOENT) {
    error = createParents(*dir);
    if (error.empty()) error = makeDirectory(*dir);
    if (error.empty()) fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (error.empty()) error = "cannot open " + dir->string() + ": " + std::strerror(errno);
    logRefusal("secure item store unavailable: " + error);
    return {};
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
    return {};
  }
  logRefusal("");
  return {fd, *dir};
}

void noteNotAnItem(const Store& store, const std::string& name, mode_t mode) {
  logItemNote("secure item store: " + (store.path / name).string() + " is " + fileKindName(mode) +
              ", not an item; it reads as no item and the next save replaces it");
}

// Removes the entry `name` of `dirFd`, a directory with all it holds (without following
// any symlink in it). Answers false, errno set, when something could not be removed.
bool removeEntry(int dirFd, const char* name, int depth = 0) {
  if (::unlinkat(dirFd, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= 32) {
    errno = ELOOP;
    return false;
  }
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(entries)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool ok = true;
  for (const auto& n : names) ok = removeEntry(::dirfd(entries), n.c_str(), depth + 1) && ok;
  ::closedir(entries);
  return ok && ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

// Clears the item's path of anything that is not an item (a named pipe, a directory, a
// symlink, ...), with one log line. Answers false, errno set, when it cannot be removed.
bool clearNonItem(const Store& store, const std::string& name) {
  struct stat st {};
  if (::fstatat(store.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return true;
  noteNotAnItem(store, name, st.st_mode);
  return removeEntry(store.fd, name.c_str());
}

}  // namespace

std::optional<std::filesystem::path> SecureItemStore::directory() {
  if (auto dataHome = absolutePathFromEnvironment("XDG_DATA_HOME")) return *dataHome / kStoreName;
  if (auto home = homeDirectory()) return *home / ".local" / "share" / kStoreName;
  return std::nullopt;
}

std::string SecureItemStore::itemFileName(const SecureItemKey& key) {
  return hex(key.service) + "." + hex(key.account) + ".item";
}

std::optional<std::string> SecureItemStore::copyMatching(const SecureItemKey& key) {
  const Store store = openStore();
  Fd dir(store.fd);
  if (dir.get() < 0) return std::nullopt;
  const std::string name = itemFileName(key);
  struct stat st {};
  auto data = readRegularFile(dir.get(), name.c_str(), kMaxItemSize, nullptr, &st);
  if (!data && st.st_mode != 0 && !S_ISREG(st.st_mode)) noteNotAnItem(store, name, st.st_mode);
  return data;
}

namespace {

SecureItemStatus writeItem(const SecureItemKey& key, std::string_view data, bool replaceExisting) {
  // What could not be read back is not written, and the old value stays.
  if (data.size() > SecureItemStore::kMaxItemSize) return SecureItemStatus::tooLarge;
  const Store store = openStore();
  Fd dir(store.fd);
  if (dir.get() < 0) return SecureItemStatus::unavailable;
  const std::string name = SecureItemStore::itemFileName(key);
  // What reads as no item is no item: it makes way for the new one, for add as for replace.
  if (!clearNonItem(store, name)) {
    SystemLog::write("secure item store: cannot remove " + (store.path / name).string() + ": " + std::strerror(errno));
    return SecureItemStatus::ioError;
  }
  AtomicFileWriter writer(dir.get(), name, kItemMode);
  writer.write(data);
  if (writer.commit(replaceExisting)) {
    logItemNote("");
    return SecureItemStatus::success;
  }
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
  const Store store = openStore();
  Fd dir(store.fd);
  if (dir.get() < 0) return SecureItemStatus::unavailable;
  if (removeEntry(dir.get(), itemFileName(key).c_str())) {
    ::fsync(dir.get());
    logItemNote("");
    return SecureItemStatus::success;
  }
  return errno == ENOENT ? SecureItemStatus::itemNotFound : SecureItemStatus::ioError;
}

}  // namespace vexari::platform
