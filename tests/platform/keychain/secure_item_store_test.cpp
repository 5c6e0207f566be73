// The secure item store: where and how items live, who may use the store, and what a
// planted symlink, an oversized item or a duplicate add do.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/keychain/secure_item_store.h"
#include "platform/keychain/store_fixture.h"

namespace vexari::platform {
namespace {

using testing::readFile;
using testing::writeFile;
using Code = Status::Code;

// What the store holds for `key`, or nothing.
std::optional<std::string> readItem(const SecureItemKey& key) {
  return SecureItemStore::copyMatching(key).toOptional();
}

class SecureItemStoreTest : public testing::StoreTest {};

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SecureItemStoreTest, KeepsEachItemAsItsValueInAFileNamedByHexOfServiceAndAccount) {
  const SecureItemKey key{"com.qmt.vexari", "设备"};
  ASSERT_EQ(SecureItemStore::replace(key, std::string("bytes\0\xff", 7)).code(), Code::kOk);
  EXPECT_EQ(SecureItemStore::itemFileName(key), "636f6d2e716d742e766578617269.e8aebee5a487.item");
  EXPECT_EQ(readFile(storeDir() / "636f6d2e716d742e766578617269.e8aebee5a487.item"), std::string("bytes\0\xff", 7));
  EXPECT_EQ(readItem(key), std::string("bytes\0\xff", 7));
  EXPECT_EQ(readItem({"com.qmt.vexari", "other"}), std::nullopt);
}

TEST_F(SecureItemStoreTest, FallsBackToHomeWhenNoDataHomeIsSet) {
  testing::ScopedEnv noDataHome("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(SecureItemStore::directory(), dir_.path() / "home" / ".local" / "share" / "com.qmt.vexari.keychain");
  ASSERT_EQ(SecureItemStore::replace(deviceKey(), "v").code(), Code::kOk);
  EXPECT_EQ(readFile(dir_.path() / "home" / ".local" / "share" / "com.qmt.vexari.keychain" /
                     SecureItemStore::itemFileName(deviceKey())),
            "v");
}

TEST_F(SecureItemStoreTest, CreatesDirectory0700AndItems0600UnderAnyUmask) {
  const mode_t old = ::umask(0);
  testing::ScopedEnv nested("XDG_DATA_HOME", (dir_.path() / "a" / "b").string());
  const auto status = SecureItemStore::replace(deviceKey(), "first");
  const auto statusAdd = SecureItemStore::add({"s", "a"}, "second");
  ::umask(old);
  ASSERT_EQ(status.code(), Code::kOk);
  ASSERT_EQ(statusAdd.code(), Code::kOk);
  const auto store = dir_.path() / "a" / "b" / "com.qmt.vexari.keychain";
  EXPECT_EQ(modeOf(dir_.path() / "a"), 0700u);  // missing parents too, as for a data home
  EXPECT_EQ(modeOf(store), 0700u);
  EXPECT_EQ(modeOf(store / SecureItemStore::itemFileName(deviceKey())), 0600u);
  EXPECT_EQ(modeOf(store / SecureItemStore::itemFileName({"s", "a"})), 0600u);

  // A restrictive umask does not narrow them either.
  ::umask(0777);
  testing::ScopedEnv other("XDG_DATA_HOME", (dir_.path() / "c").string());
  const auto statusTight = SecureItemStore::replace(deviceKey(), "third");
  ::umask(old);
  ASSERT_EQ(statusTight.code(), Code::kOk);
  EXPECT_EQ(modeOf(dir_.path() / "c" / "com.qmt.vexari.keychain"), 0700u);
  EXPECT_EQ(modeOf(dir_.path() / "c" / "com.qmt.vexari.keychain" / SecureItemStore::itemFileName(deviceKey())), 0600u);
}

TEST_F(SecureItemStoreTest, AddKeepsAnExistingItemAndDeleteRemovesIt) {
  EXPECT_EQ(SecureItemStore::add(deviceKey(), "one").code(), Code::kOk);
  EXPECT_EQ(SecureItemStore::add(deviceKey(), "two").code(), Code::kAlreadyExists);
  EXPECT_EQ(readItem(deviceKey()), "one");
  EXPECT_EQ(SecureItemStore::replace(deviceKey(), "three").code(), Code::kOk);
  EXPECT_EQ(readItem(deviceKey()), "three");
  EXPECT_EQ(SecureItemStore::deleteMatching(deviceKey()).code(), Code::kOk);
  EXPECT_EQ(readItem(deviceKey()), std::nullopt);
  EXPECT_EQ(SecureItemStore::deleteMatching(deviceKey()).code(), Code::kNotFound);
  EXPECT_TRUE(storeEntries().empty());  // no temporary file left behind
}

TEST_F(SecureItemStoreTest, ReadsAndWritesAtMost64KiB) {
  const std::string full(SecureItemStore::kMaxItemSize, 'f');
  ASSERT_EQ(SecureItemStore::replace(deviceKey(), full).code(), Code::kOk);
  EXPECT_EQ(readItem(deviceKey()), full);

  EXPECT_EQ(SecureItemStore::replace(deviceKey(), full + "x").code(), Code::kTooLarge);
  EXPECT_EQ(readItem(deviceKey()), full);  // the old value stays

  writeFile(itemPath(), full + "x");  // grown behind the store's back
  EXPECT_EQ(readItem(deviceKey()), std::nullopt);
}

TEST_F(SecureItemStoreTest, NeverFollowsASymlinkPlantedAtTheItemPath) {
  ASSERT_EQ(SecureItemStore::replace(deviceKey(), "mine").code(), Code::kOk);
  const auto outside = dir_ / "outside";
  writeFile(outside, "not the store's");
  std::filesystem::remove(itemPath());
  std::filesystem::create_symlink(outside, itemPath());

  EXPECT_EQ(readItem(deviceKey()), std::nullopt);
  // A link reads as no item, so add puts one in its place, as replace does.
  EXPECT_EQ(SecureItemStore::add(deviceKey(), "added").code(), Code::kOk);
  EXPECT_EQ(readFile(outside), "not the store's");
  EXPECT_EQ(readItem(deviceKey()), "added");
  std::filesystem::remove(itemPath());
  std::filesystem::create_symlink(outside, itemPath());
  EXPECT_EQ(SecureItemStore::replace(deviceKey(), "replaced").code(), Code::kOk);
  EXPECT_EQ(readFile(outside), "not the store's");
  EXPECT_FALSE(std::filesystem::is_symlink(itemPath()));
  EXPECT_EQ(readItem(deviceKey()), "replaced");

  std::filesystem::remove(itemPath());
  std::filesystem::create_symlink(outside, itemPath());
  EXPECT_EQ(SecureItemStore::deleteMatching(deviceKey()).code(), Code::kOk);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(itemPath())));
  EXPECT_EQ(readFile(outside), "not the store's");
}

// Whatever else sits at an item's path: it reads as absent at once (a named pipe must not
// block the caller), and add and replace put the item in its place, with one log line.
TEST_F(SecureItemStoreTest, SomethingOtherThanAFileAtTheItemPathReadsAsAbsentAndIsReplaced) {
  struct Planted {
    const char* kind;  // as the log line names it
    std::function<void(const std::filesystem::path&)> plant;
  };
  const std::vector<Planted> planted = {
      {"a named pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory",
       [](const auto& p) {
         std::filesystem::create_directories(p / "inner" / "deeper");
         writeFile(p / "inner" / "file", "x");
         // A link inside to a file outside the store: removing the directory must not follow it.
         const auto outside = p.parent_path().parent_path().parent_path() / "outside";
         writeFile(outside, "not the store's");
         std::filesystem::create_symlink(outside, p / "inner" / "outside");
       }},
      {"a socket",
       [](const auto& p) {
         // Bound at a short path (the item's is too long for sun_path), then moved there.
         testing::TempDir shortDir;
         const auto bound = shortDir / "s";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(bound.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, bound.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         std::filesystem::rename(bound, p);
       }},
  };
  using Write = std::function<Status()>;
  const std::vector<std::pair<const char*, Write>> writes = {
      {"replace", [] { return SecureItemStore::replace(deviceKey(), "new"); }},
      {"add", [] { return SecureItemStore::add(deviceKey(), "new"); }},
  };
  const auto item = itemPath();
  for (const auto& p : planted) {
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(std::string(p.kind) + ", then " + name);
      ASSERT_EQ(SecureItemStore::replace(deviceKey(), "old").code(), Code::kOk);
      std::filesystem::remove(item);
      p.plant(item);
      testing::LogCapture log;
      std::optional<std::string> read = "not read";
      EXPECT_TRUE(testing::returnsInTime([&] { read = readItem(deviceKey()); }, item));
      EXPECT_EQ(read, std::nullopt);
      EXPECT_EQ(write().code(), Code::kOk);
      EXPECT_EQ(readItem(deviceKey()), "new");
      const auto texts = log.texts();
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find(item.string()), std::string::npos) << texts[0];
      EXPECT_NE(texts[0].find(p.kind), std::string::npos) << texts[0];
    }
    // Delete removes it too, and the next add finds no item.
    std::filesystem::remove(item);
    p.plant(item);
    EXPECT_EQ(SecureItemStore::deleteMatching(deviceKey()).code(), Code::kOk);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(item)));
  }
  EXPECT_EQ(readFile(dir_ / "outside"), "not the store's");
}

// Runs `body` in a child process as a normal user: uid and gid 65534 when the suite runs as
// root (as it does in CI), where permission bits would not bind. `home` is made over to that
// user first. Answers what `body` returned, or why the child could not run it.
std::string runAsNormalUser(const std::filesystem::path& home, const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    // The test's own directory above it must let that user pass.
    struct stat st {};
    EXPECT_EQ(::stat(home.parent_path().c_str(), &st), 0);
    EXPECT_EQ(::chmod(home.parent_path().c_str(), (st.st_mode & 07777) | 001), 0);
  }
  int status = -1;
  const std::string result = testing::inChildProcess(
      [&]() -> std::string {
        if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                     ::setresuid(kNobody, kNobody, kNobody) != 0)) {
          return std::string("cannot drop privileges: ") + std::strerror(errno);
        }
        return body();
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return result;
}

TEST_F(SecureItemStoreTest, ARestrictiveUmaskStillGivesAUsableStoreAndFailuresNameTheirCause) {
  const auto home = dir_ / "user-home";
  std::filesystem::create_directory(home);
  const auto store = home / ".local" / "share" / "com.qmt.vexari.keychain";
  const auto locked = home / "locked";
  const std::string result = runAsNormalUser(home, [&] {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::umask(0277);
    const auto name = [](const Status& status) {
      return status.code() == Code::kOk            ? std::string("success")
             : status.code() == Code::kUnavailable ? std::string("unavailable")
                                                   : "status " + std::to_string(static_cast<int>(status.code()));
    };
    std::string out = "replace " + name(SecureItemStore::replace(deviceKey(), "v"));
    out += ", read " + readItem(deviceKey()).value_or("<nothing>");
    for (const auto& p : {home / ".local", home / ".local" / "share", store}) {
      char mode[8];
      std::snprintf(mode, sizeof mode, " %04o", modeOf(p));
      out += mode;
    }
    // A parent that cannot be made: the log names that directory and the real error.
    ::mkdir(locked.c_str(), 0700);
    ::chmod(locked.c_str(), 0500);
    ::setenv("XDG_DATA_HOME", (locked / "data").c_str(), 1);
    testing::LogCapture log;
    out += ", then " + name(SecureItemStore::replace(deviceKey(), "v"));
    for (const auto& text : log.texts()) out += "\n" + text;
    return out;
  });
  const auto lines = result.find('\n');
  EXPECT_EQ(result.substr(0, lines), "replace success, read v 0700 0700 0700, then unavailable");
  EXPECT_EQ(result.substr(lines + 1),
            "secure item store unavailable: cannot create " + (locked / "data").string() + ": Permission denied");
}

// Each case spoils a store directory that holds an item; the store must then neither read
// that item nor write, and say why once.
struct Spoiler {
  const char* name;
  const char* logged;  // part of the log line
  bool needsRoot;      // only root may give a directory away
  std::function<void(const std::filesystem::path& store, const std::filesystem::path& scratch)> spoil;
};

TEST_F(SecureItemStoreTest, RefusesADirectoryThatIsNotPrivatelyOurs) {
  const std::vector<Spoiler> cases = {
      {"open to group", "open to group or others (mode 0750)", false,
       [](const auto& store, const auto&) { std::filesystem::permissions(store, std::filesystem::perms(0750)); }},
      {"open to others", "open to group or others (mode 0701)", false,
       [](const auto& store, const auto&) { std::filesystem::permissions(store, std::filesystem::perms(0701)); }},
      {"another owner", "not to this user", true,
       [](const auto& store, const auto&) { ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); }},
      {"a symlink to a private directory", "cannot open", false,
       [](const auto& store, const auto& scratch) {
         std::filesystem::rename(store, scratch / "elsewhere");
         std::filesystem::create_symlink(scratch / "elsewhere", store);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    testing::TempDir scratch;
    testing::ScopedEnv dataHome("XDG_DATA_HOME", scratch.path().string());
    const auto store = scratch / "com.qmt.vexari.keychain";
    ASSERT_EQ(SecureItemStore::replace(deviceKey(), "kept").code(), Code::kOk);
    c.spoil(store, scratch.path());

    testing::LogCapture log;
    EXPECT_EQ(readItem(deviceKey()), std::nullopt);
    EXPECT_EQ(SecureItemStore::replace(deviceKey(), "new").code(), Code::kUnavailable);
    EXPECT_EQ(SecureItemStore::add({"x", "y"}, "new").code(), Code::kUnavailable);
    EXPECT_EQ(SecureItemStore::deleteMatching(deviceKey()).code(), Code::kUnavailable);
    EXPECT_EQ(readFile(store / SecureItemStore::itemFileName(deviceKey())), "kept");
    EXPECT_FALSE(std::filesystem::exists(store / SecureItemStore::itemFileName({"x", "y"})));
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u) << "one line per refusal, not one per call";
    EXPECT_NE(texts[0].find("secure item store"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(c.logged), std::string::npos) << texts[0];
  }
}

}  // namespace
}  // namespace vexari::platform
