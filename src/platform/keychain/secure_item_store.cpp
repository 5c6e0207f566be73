#include "platform/keychain/secure_item_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/fd.h"
#include "platform/files/atomic_file_writer.h"
#include "platform/files/private_directory.h"
#include "platform/files/regular_file.h"
#include "platform/formats/hex.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/xdg_directories.h"

namespace vexari::platform {
namespace {

constexpr const char* kStoreName = "com.qmt.vexari.keychain";
constexpr mode_t kItemMode = 0600;

// The store directory and its parents are made 0700 when missing; it must be ours and closed
// to everyone else, and a symbolic link in its place is refused.
constexpr PrivateDirectoryRule kStoreRule{.create = true, .mustBeOwn = true, .forbiddenModeBits = 077};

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

// The checked store directory, opened, and its path.
struct Store {
  Fd fd;  // none when there is no store or it is refused
  std::filesystem::path path;
};

Store openStore() {
  const auto dir = SecureItemStore::directory();
  if (!dir) {
    logRefusal("secure item store unavailable: no home directory to keep it in");
    return {};
  }
  Result<Fd> opened = openPrivateDirectory(*dir, kStoreRule);
  if (!opened) {
    const Status& why = opened.status();
    const bool ruleBroken = why.code() == Status::Code::kPermissionDenied && why.errorNumber() == 0;
    logRefusal(ruleBroken ? "secure item store refused: " + dir->string() + ": " + why.message()
                          : "secure item store unavailable: " + why.message());
    return {};
  }
  logRefusal("");
  return {std::move(*opened), *dir};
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
  Fd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  DIR* entries = ::fdopendir(fd.get());
  if (entries == nullptr) return false;
  fd.release();  // the DIR owns it now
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
  if (::fstatat(store.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return true;
  noteNotAnItem(store, name, st.st_mode);
  return removeEntry(store.fd.get(), name.c_str());
}

Status unavailable() {
  return Status::unavailable("no usable secure item store (see the log)");
}

Status writeItem(const SecureItemKey& key, std::string_view data, bool replaceExisting) {
  // What could not be read back is not written, and the old value stays.
  if (data.size() > SecureItemStore::kMaxItemSize) {
    return Status::tooLarge("an item holds at most " + std::to_string(SecureItemStore::kMaxItemSize) + " bytes");
  }
  const Store store = openStore();
  if (!store.fd) return unavailable();
  const std::string name = SecureItemStore::itemFileName(key);
  // What reads as no item is no item: it makes way for the new one, for add as for replace.
  if (!clearNonItem(store, name)) {
    Status failed = Status::fromErrno(errno, "secure item store: cannot remove " + (store.path / name).string());
    SystemLog::write(failed.message());
    return failed;
  }
  AtomicFileWriter writer(store.fd.get(), name, kItemMode);
  (void)writer.write(data);  // a failure is what commit answers
  Status committed = writer.commit(replaceExisting);
  if (committed.ok()) logItemNote("");
  return committed;
}

}  // namespace

std::optional<std::filesystem::path> SecureItemStore::directory() {
  if (auto home = dataHome()) return *home / kStoreName;
  if (auto home = homeFromUserDatabase()) return *home / ".local" / "share" / kStoreName;
  return std::nullopt;
}

std::string SecureItemStore::itemFileName(const SecureItemKey& key) {
  return hexLower(key.service) + "." + hexLower(key.account) + ".item";
}

Result<std::string> SecureItemStore::copyMatching(const SecureItemKey& key) {
  const Store store = openStore();
  if (!store.fd) return unavailable();
  const std::string name = itemFileName(key);
  struct stat st {};
  Result<std::string> data = readRegularFile(store.fd.get(), name.c_str(), kMaxItemSize, &st);
  if (!data && st.st_mode != 0 && !S_ISREG(st.st_mode)) {
    noteNotAnItem(store, name, st.st_mode);
    return Status::notFound("no item: " + data.status().message());
  }
  return data;
}

Status SecureItemStore::add(const SecureItemKey& key, std::string_view data) {
  return writeItem(key, data, false);
}

Status SecureItemStore::replace(const SecureItemKey& key, std::string_view data) {
  return writeItem(key, data, true);
}

Status SecureItemStore::deleteMatching(const SecureItemKey& key) {
  const Store store = openStore();
  if (!store.fd) return unavailable();
  const std::string name = itemFileName(key);
  if (removeEntry(store.fd.get(), name.c_str())) {
    ::fsync(store.fd.get());
    logItemNote("");
    return {};
  }
  return Status::fromErrno(errno, "cannot remove " + (store.path / name).string());
}

}  // namespace vexari::platform
