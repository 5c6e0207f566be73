// Settings: kept in a private file, never taken from a place that is not the user's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "in_child_process.h"
#include "platform/foundation/user_defaults.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using testing::TempDir;

// Values set through one instance must be read back by a new instance on the same path, and the
// vexari folder does not exist beforehand, so the writes must create it.
TEST(UserDefaults, KeepsValuesAcrossInstancesInAPrivateFile) {
  TempDir dir;
  const auto file = dir / "vexari" / "settings.json";
  {
    // The block ends d before again is made, so again can only see what reached the file.
    UserDefaults d(file);
    EXPECT_EQ(d.stringForKey("jsLocation"), std::nullopt);
    EXPECT_TRUE(d.setObject("jsLocation", "localhost:8081").ok());
    EXPECT_TRUE(d.setObject("n", 5).ok());
  }
  UserDefaults again(file);
  EXPECT_EQ(again.stringForKey("jsLocation"), "localhost:8081");
  // stringForKey answers only text values: the number 5 reads as nothing here, while objectForKey
  // below gives 5.
  EXPECT_EQ(again.stringForKey("n"), std::nullopt);
  EXPECT_EQ(again.objectForKey("n"), 5);
  EXPECT_TRUE(again.removeObject("n").ok());
  // A new instance confirms that the removal reached the file, not only memory.
  EXPECT_EQ(UserDefaults(file).objectForKey("n"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masked to its permission bits the mode must be exactly 0600, so group and others get no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file that is not a JSON object reads as empty, and the first write keeps its old text aside in
// settings.json.invalid.
TEST(UserDefaults, AnUnreadableFileIsKeptAsideNotOverwritten) {
  testing::LogCapture log;
  TempDir dir;
  const auto file = dir / "settings.json";
  testing::writeFile(file, "{ this is not json");
  UserDefaults d(file);
  EXPECT_EQ(d.objectForKey("x"), std::nullopt);
  EXPECT_TRUE(d.setObject("x", 1).ok());
  EXPECT_EQ(testing::readFile(dir / "settings.json.invalid"), "{ this is not json");
  EXPECT_TRUE(log.waitFor("is not a JSON object"));
}

// Settings someone else could have planted or changed are not read, and not written over.
TEST(UserDefaults, RefusesSettingsAnotherUserOwnsOrMayWrite) {
  // logged is a part of the one expected log line, and spoil turns a private setup into the case's
  // condition.
  struct Case {
    const char* name;
    const char* logged;
    bool needsRoot;  // only root can give a file away
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> spoil;
  };
  const std::vector<Case> cases = {
      {"directory open to all", "group or others may write it (mode 0777)", false,
       [](const auto& dir, const auto&) { ::chmod(dir.c_str(), 0777); }},
      {"directory open to its group", "group or others may write it (mode 0770)", false,
       [](const auto& dir, const auto&) { ::chmod(dir.c_str(), 0770); }},
      {"file others may write", "group or others may write it (mode 0606)", false,
       [](const auto&, const auto& file) { ::chmod(file.c_str(), 0606); }},
      {"file of another user", "it belongs to uid 65534", true,
       [](const auto&, const auto& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
      {"directory of another user", "it belongs to uid 65534", true,
       [](const auto& dir, const auto&) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); }},
      {"a named pipe for a file", "it is a named pipe", false,
       [](const auto&, const auto& file) {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  const std::string planted = R"({"jsLocation":"planted.example:8081"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root-only cases are skipped, not failed, when the suite is not run as root.
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir home;
    const auto dir = home / "vexari";
    const auto file = dir / "settings.json";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    testing::writeFile(file, planted);
    ::chmod(file.c_str(), 0600);
    // The folder is 0700 and the file 0600 before spoil runs, so each case starts private and
    // changes one thing.
    c.spoil(dir, file);

    testing::LogCapture log;
    UserDefaults d(file);
    // The planted value must not be read, and a write must fail rather than replace it.
    EXPECT_EQ(d.stringForKey("jsLocation"), std::nullopt);
    EXPECT_FALSE(d.setObject("jsLocation", "mine:8081").ok());
    // In the named-pipe case no regular file remains, so the content check is made only when one
    // is there.
    if (std::filesystem::is_regular_file(file)) {
      EXPECT_EQ(testing::readFile(file), planted);
    }
    const auto texts = log.texts();
    // Exactly one log line is expected, and it must say why the settings were refused.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(c.logged), std::string::npos) << texts[0];
  }
}

// Without HOME and XDG_CONFIG_HOME there is no private place for settings: there are none,
// and a file planted under the temporary directory is not read. Checked in a child process,
// since the standard settings are made once per process.
TEST(UserDefaults, NoHomeMeansNoSettingsNotASharedDirectory) {
  // The planted file sits under the directory that TMPDIR will name in the child.
  TempDir tmp;
  std::filesystem::create_directory(tmp / "vexari");
  testing::writeFile(tmp / "vexari" / "settings.json", R"({"jsLocation":"planted.example:8081"})");
  // The test runs in a child, since standard() is made once per process and must see the
  // environment set below.
  const std::string result = inChildProcess([&] {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    testing::LogCapture log;
    std::string out = UserDefaults::standard().stringForKey("jsLocation").value_or("<none>");
    out += UserDefaults::standard().setObject("jsLocation", "x").ok() ? " saved" : " not saved";
    for (const auto& text : log.texts()) out += "\n" + text;
    return out;
  });
  EXPECT_EQ(result,
            "<none> not saved\nno settings: neither XDG_CONFIG_HOME nor HOME names a directory; starting with empty "
            "settings, and none will be saved");
  // Back in the parent, the planted file must still hold its text.
  EXPECT_EQ(testing::readFile(tmp / "vexari" / "settings.json"), R"({"jsLocation":"planted.example:8081"})");
}

}  // namespace
}  // namespace vexari::platform
