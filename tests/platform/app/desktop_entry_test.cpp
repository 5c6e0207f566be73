// The user's desktop entry: made with what a desktop needs, edited entries keep everything but
// their icon, and what is not a regular entry is refused and left as it is.
#include "platform/app/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_entry_reader.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

namespace fs = std::filesystem;
using testing::entryKey;
using testing::ScopedEnv;
using testing::TempDir;
using testing::validatorComplaints;

// Members are built in declaration order, so home_ exists before the two environment members read
// its path, and bundle_ exists before kIcons is derived from it. Each test thus writes its entry
// inside a fresh temporary home, with XDG_DATA_HOME pointing at its "data" subdirectory.
class DesktopEntryTest : public ::testing::Test {
 protected:
  DesktopEntryTest() {
    // The constructor body runs after every member is set up, so kIcons is a usable path here. The
    // two icons hold placeholder bytes; the tests only pass their paths to setIcon.
    fs::create_directories(kIcons);
    for (const char* name : {"wdn.png", "sunset.png"}) testing::writeFile(kIcons / name, "PNG");
  }
  // The entry sits under XDG_DATA_HOME in "applications", where the base-directory rules place a
  // user's desktop entries.
  fs::path entry() const { return home_ / "data" / "applications" / "vexari.desktop"; }

  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path().string()};
  ScopedEnv dataEnv_{"XDG_DATA_HOME", (home_ / "data").string()};
  TempDir bundle_;
  const fs::path kIcons = bundle_ / "icons";
};

TEST_F(DesktopEntryTest, ANewDesktopEntryHasWhatADesktopNeeds) {
  // ASSERT rather than EXPECT, because every later check reads the file this call writes; an empty
  // message means success.
  ASSERT_EQ(DesktopEntry::setIcon(kIcons / "wdn.png").message(), "");
  EXPECT_EQ(validatorComplaints(entry()), "");
  EXPECT_EQ(entryKey(entry(), "Type"), "Application");
  EXPECT_EQ(entryKey(entry(), "Name"), "Vexari");
  EXPECT_EQ(entryKey(entry(), "MimeType"), "x-scheme-handler/vexari;");
  // The expected Exec is computed from the running test binary's own path, so the entry must name
  // the executable that wrote it.
  EXPECT_EQ(entryKey(entry(), "Exec"), DesktopEntry::execLine(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_EQ(entryKey(entry(), "Icon"), (kIcons / "wdn.png").string());
  // The data home did not exist: made owner-only, as the base-directory rules ask.
  EXPECT_EQ(fs::status(home_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);

  // Nothing selects the default icon again.
  ASSERT_EQ(DesktopEntry::setIcon(std::nullopt).message(), "");
  // std::nullopt from entryKey means the Icon key is gone, not that it is empty.
  EXPECT_EQ(entryKey(entry(), "Icon"), std::nullopt);
  EXPECT_EQ(validatorComplaints(entry()), "");
}

// GIO, asked by its own command-line tool, knows the entry as the handler of vexari: links
// once the icon is set; without the cache tool the change still succeeds, with a log line.
TEST_F(DesktopEntryTest, EveryChangeRegistersTheLinkHandlerWithTheDesktop) {
  TempDir noSystemEntries;
  // An empty XDG_DATA_DIRS directory keeps system-installed entries from claiming the scheme. The
  // config home is redirected so gio reads no real user choices, and the first query sees no
  // handler.
  ScopedEnv dataDirs{"XDG_DATA_DIRS", noSystemEntries.path().string()};
  ScopedEnv configHome{"XDG_CONFIG_HOME", (home_ / "config").string()};
  // Every call runs gio afresh. stderr is merged so that a gio error shows up in the failure
  // message.
  const auto handlers = [] { return testing::runCommand("gio mime x-scheme-handler/vexari 2>&1"); };
  EXPECT_EQ(handlers().find("vexari.desktop"), std::string::npos) << handlers();

  testing::LogCapture log;
  ASSERT_EQ(DesktopEntry::setIcon(kIcons / "wdn.png").message(), "");
  EXPECT_NE(handlers().find("Registered applications:\n\tvexari.desktop"), std::string::npos) << handlers();
  EXPECT_TRUE(log.texts().empty());

  // Deleting the cache the first change produced means the second change runs without the cache
  // tool and without the cache it leaves behind.
  fs::remove(entry().parent_path() / "mimeinfo.cache");
  {
    // Inside this block PATH names only an empty directory, so update-desktop-database cannot be
    // found for this one call.
    ScopedEnv path{"PATH", noSystemEntries.path().string()};
    ASSERT_EQ(DesktopEntry::setIcon(kIcons / "sunset.png").message(), "");
  }
  EXPECT_EQ(entryKey(entry(), "Icon"), (kIcons / "sunset.png").string());
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], "vexari: links may not reach vexari until `update-desktop-database " +
                                entry().parent_path().string() +
                                "` runs: update-desktop-database is not installed (package desktop-file-utils)");
}

TEST_F(DesktopEntryTest, AnEditedDesktopEntryKeepsEverythingButItsIcon) {
  fs::create_directories(entry().parent_path());
  // The text has a comment, a localized key, a custom key and a second group, so a rewrite that
  // rebuilt the file from known keys would fail.
  const std::string edited =
      "# my launcher\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=My Vexari\n"
      "Name[fr]=Mon Vexari\n"
      "Exec=/opt/vexari/bin/vexari --flag %u\n"
      "Icon=old\n"
      "X-My-Key=kept\n"
      "\n"
      "[Desktop Action extra]\n"
      "Name=Extra\n"
      "Exec=/opt/vexari/bin/vexari vexari://extra\n";
  // Mode 0600 is set first so the check at the end shows the rewrite keeps the file's mode rather
  // than applying a default.
  vexari::testing::writeFile(entry(), edited);
  ::chmod(entry().c_str(), 0600);

  ASSERT_EQ(DesktopEntry::setIcon(kIcons / "sunset.png").message(), "");
  const std::string after = vexari::testing::readFile(entry());
  EXPECT_EQ(entryKey(entry(), "Icon"), (kIcons / "sunset.png").string());
  for (const char* line :
       {"# my launcher", "Name=My Vexari", "Name[fr]=Mon Vexari", "Exec=/opt/vexari/bin/vexari --flag %u",
        "X-My-Key=kept", "[Desktop Action extra]", "Exec=/opt/vexari/bin/vexari vexari://extra"}) {
    EXPECT_NE(after.find(line), std::string::npos) << line << " lost from:\n" << after;
  }
  // The old Icon line must be replaced, not left alongside the new one.
  EXPECT_EQ(after.find("Icon=old"), std::string::npos);
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// What sits at the entry's path and is not a desktop entry is refused, without blocking,
// and left exactly as it was.
TEST_F(DesktopEntryTest, RefusesWhatIsNotARegularDesktopEntry) {
  const fs::path dir = entry().parent_path();
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  // An ASSERT inside a make lambda returns only from that lambda, so a failed mkfifo does not stop
  // the loop.
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0); }, "is not a regular file"},
      {"directory", [&] { fs::create_directory(entry()); }, "is not a regular file"},
      {"symbolic link",
       [&] {
         vexari::testing::writeFile(home_ / "elsewhere.desktop", "[Desktop Entry]\nType=Application\n");
         fs::create_symlink(home_ / "elsewhere.desktop", entry());
       },
       "is a symbolic link"},
      {"not a key file", [&] { vexari::testing::writeFile(entry(), "this is\nnot = [a key file\n"); },
       "is not a valid desktop entry"},
      {"too large",
       [&] {
         // The padding alone is kMaxEntryBytes long, so with the group header and key the file is
         // certainly over the limit.
         vexari::testing::writeFile(entry(),
                                    "[Desktop Entry]\nX-Pad=" + std::string(DesktopEntry::kMaxEntryBytes, 'a') + "\n");
       },
       "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This clears whatever the previous case left, including a directory, which plain remove would
    // not delete when it is non-empty.
    fs::remove_all(entry());
    c.make();
    // symlink_status looks at the link itself, so the symbolic-link case records a link and not
    // the regular file it points to.
    const auto type = fs::symlink_status(entry()).type();
    // Bytes are read only from regular files; reading the FIFO here would block with no writer.
    const std::string bytes = type == fs::file_type::regular ? vexari::testing::readFile(entry()) : "";
    const std::string error = DesktopEntry::setIcon(kIcons / "wdn.png").message();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find(entry().string()), std::string::npos) << error;
    EXPECT_EQ(fs::symlink_status(entry()).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(vexari::testing::readFile(entry()), bytes);
    }
  }
  fs::remove_all(entry());
  // The link's target still has no Icon key, which shows setIcon did not write through the link.
  EXPECT_EQ(entryKey(home_ / "elsewhere.desktop", "Icon"), std::nullopt);
}

TEST(DesktopEntryExec, QuotesReservedCharactersAndDoublesPercent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/vexari", "/usr/local/bin/vexari %u"},
      {"/opt/My Apps/vexari", "\"/opt/My Apps/vexari\" %u"},
      {"/opt/100%/vexari", "/opt/100%%/vexari %u"},
      {"/opt/a$b\"c`d\\e/vexari", "\"/opt/a\\$b\\\"c\\`d\\\\e/vexari\" %u"},
  };
  for (const auto& [program, exec] : cases) EXPECT_EQ(DesktopEntry::execLine(program), exec) << program;
}

}  // namespace
}  // namespace vexari::platform
