// RNJSToNative and the platform work behind it: the script-facing contract, promises that
// never settle, main-queue hand-off, link opening, and the alternate icon as the user's
// desktop entry. The app bundle is the fixture_bundle folder beside this file (two icons).
#include "script_bridge/rn_js_to_native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/desktop_entry.h"
#include "platform/app/ui.h"
#include "platform/foundation/application_loop.h"
#include "script_bridge/module_registry.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::script_bridge;
using platform::DesktopEntry;
using script_bridge::Value;
using vexari::testing::LogCapture;
using vexari::testing::ScopedEnv;
using vexari::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path kIcons = fs::absolute(fs::path(std::getenv("VEXARI_BUNDLE_DIR")) / "icons").lexically_normal();

// One key of the desktop entry's main group, read with GLib; nothing when absent.
std::optional<std::string> entryKey(const fs::path& entry, const char* key) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(kf, DesktopEntry::kGroup, key, nullptr)) {
      out = v;
      g_free(v);
    }
  }
  g_key_file_free(kf);
  return out;
}

// What desktop-file-validate says about `entry`; empty when it accepts it.
std::string validatorComplaints(const fs::path& entry) {
  int status = -1;
  const std::string out =
      vexari::testing::runCommand("desktop-file-validate '" + entry.string() + "' 2>&1", {}, &status);
  if (status == 127) return "desktop-file-validate is not installed (scripts/install-deps installs it)";
  return status == 0 && out.find("error") == std::string::npos ? std::string()
                                                               : out + " (status " + std::to_string(status) + ")";
}

class AppControlTest : public ::testing::Test {
 protected:
  fs::path entry() const { return home_ / "data" / "applications" / "vexari.desktop"; }

  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path().string()};
  ScopedEnv dataEnv_{"XDG_DATA_HOME", (home_ / "data").string()};
  LogCapture log_;
  RNJSToNative module_;
};

TEST_F(AppControlTest, ExportsSixPromiseMethodsUnderTheirSelectors) {
  EXPECT_EQ(RNJSToNative::moduleName(), "");
  EXPECT_TRUE(RNJSToNative::requiresMainQueueSetup());
  EXPECT_EQ(module_.methodQueue(), nullptr);
  struct Row {
    const char* name;
    const char* selector;
    std::size_t values;
  };
  const std::vector<Row> expected = {
      {"updateApp", "url:resolver:rejecter:", 1},
      {"changeAppIconWithName", "iconName:iconNameresolver:rejecter:", 1},
      {"iosChat", "chatInfos:resolver:rejecter:", 1},
      {"iosEvent", "eventInfos:resolver:rejecter:", 1},
      {"pushLiveListVc", "resolver:rejecter:", 0},
      {"setupLiveData", "infos:resolver:rejecter:", 1},
  };
  const auto methods = RNJSToNative::exportedMethods();
  ASSERT_EQ(methods.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(methods[i].jsName, expected[i].name);
    EXPECT_EQ(methods[i].selector, expected[i].selector);
    EXPECT_EQ(methods[i].valueArgCount(), expected[i].values);
    EXPECT_EQ(methods[i].form, script_bridge::MethodDescriptor::Form::Promise);
    EXPECT_FALSE(methods[i].isSync);
  }
}

// Through the registry, as the runtime calls it: every method returns with its promise
// unsettled and its handles released; the platform work waits for the main queue.
TEST_F(AppControlTest, NoMethodSettlesAndPlatformWorkWaitsForTheMainQueue) {
  TempDir emptyPath;
  ScopedEnv path("PATH", emptyPath.path().string());  // no xdg-open: a failed open is logged
  script_bridge::ModuleRegistry registry({script_bridge::moduleClassOf<RNJSToNative>("RNJSToNative")});
  std::atomic<int> settled{0}, released{0};
  const std::vector<std::pair<const char*, std::vector<Value>>> calls = {
      {"updateApp", {"https://example.com/update?v=2"}},
      {"updateApp", {"not a url"}},
      {"updateApp", {nullptr}},
      {"changeAppIconWithName", {"no-such-icon"}},
      {"iosChat", {Value{{"room", 1}}}},
      {"iosChat", {nullptr}},
      {"iosEvent", {Value{{"id", "x"}, {"list", {1, 2}}}}},
      {"pushLiveListVc", {}},
      {"setupLiveData", {Value::object()}},
      {"setupLiveData", {nullptr}},
  };
  for (const auto& [method, args] : calls) {
    auto promise = script_bridge::Promise::make(
        [&](Value) { ++settled; }, [&](std::string, std::string, script_bridge::ErrorObject) { ++settled; },
        [&] { ++released; });
    ASSERT_EQ(registry.invoke("RNJSToNative", method, script_bridge::Invocation{args, {}, std::move(promise)}), "")
        << method;
  }
  ASSERT_TRUE(vexari::testing::eventually([&] { return released.load() == static_cast<int>(calls.size()); }));
  EXPECT_TRUE(log_.texts().empty()) << "platform work ran before the main queue did";

  platform::drainMainQueue();
  EXPECT_EQ(settled.load(), 0);
  EXPECT_EQ(log_.count("更换app图标发生错误了: no alternate icon named \"no-such-icon\" (the app bundle has no "
                       "icons/no-such-icon.png)"),
            1);
  EXPECT_EQ(log_.count("cannot start xdg-open to open a link; is xdg-utils installed?"), 1)
      << "only the one text that is a URL reaches xdg-open";
  EXPECT_FALSE(fs::exists(entry()));
}

TEST(URLWithString, TakesOnlyAbsoluteWellFormedURLs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/update?v=2&x=%20", true},
      {"vexari://handoff?x=1&y=%C3%A9", true},
      {"mailto:someone@example.com", true},
      {"not a url", false},
      {"example.com/update", false},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/%zz", false},
      {"https://example.com/\n", false},
      {std::string("https://example.com/\0x", 21), false},
      {"-o/tmp/x", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(platform::URLWithString(text).has_value(), valid) << text;
  }
}

TEST_F(AppControlTest, IconNamesSelectTheBundleIconInTheDesktopEntry) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> icon;  // expected Icon= file, or nothing when the change fails
  };
  const std::vector<Case> cases = {
      {"sunset", "sunset.png"},          {"", "wdn.png"},           {std::nullopt, "wdn.png"},
      {"../icons/sunset", std::nullopt}, {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(absent)"));
    fs::remove(entry());
    const std::size_t before = log_.texts().size();
    module_.iconName(c.name, {}, {});
    platform::drainMainQueue();
    const auto logged = log_.texts();
    if (c.icon) {
      EXPECT_EQ(logged.size(), before);
      EXPECT_EQ(entryKey(entry(), "Icon"), (kIcons / *c.icon).string());
      EXPECT_EQ(validatorComplaints(entry()), "");
    } else {
      ASSERT_EQ(logged.size(), before + 1);
      EXPECT_EQ(logged.back(), "更换app图标发生错误了: no alternate icon named \"" + *c.name +
                                   "\" (the app bundle has no icons/" + *c.name + ".png)");
      EXPECT_FALSE(fs::exists(entry()));
    }
  }
}

TEST_F(AppControlTest, ANewDesktopEntryHasWhatADesktopNeeds) {
  ASSERT_EQ(DesktopEntry::setIcon(kIcons / "wdn.png").message(), "");
  EXPECT_EQ(validatorComplaints(entry()), "");
  EXPECT_EQ(entryKey(entry(), "Type"), "Application");
  EXPECT_EQ(entryKey(entry(), "Name"), "Vexari");
  EXPECT_EQ(entryKey(entry(), "MimeType"), "x-scheme-handler/vexari;");
  EXPECT_EQ(entryKey(entry(), "Exec"), DesktopEntry::execLine(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_EQ(entryKey(entry(), "Icon"), (kIcons / "wdn.png").string());
  // The data home did not exist: made owner-only, as the base-directory rules ask.
  EXPECT_EQ(fs::status(home_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);

  // Nothing selects the default icon again.
  ASSERT_EQ(DesktopEntry::setIcon(std::nullopt).message(), "");
  EXPECT_EQ(entryKey(entry(), "Icon"), std::nullopt);
  EXPECT_EQ(validatorComplaints(entry()), "");
}

TEST_F(AppControlTest, AnEditedDesktopEntryKeepsEverythingButItsIcon) {
  fs::create_directories(entry().parent_path());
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
  EXPECT_EQ(after.find("Icon=old"), std::string::npos);
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// What sits at the entry's path and is not a desktop entry is refused, without blocking,
// and left exactly as it was.
TEST_F(AppControlTest, RefusesWhatIsNotARegularDesktopEntry) {
  const fs::path dir = entry().parent_path();
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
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
         vexari::testing::writeFile(entry(),
                                    "[Desktop Entry]\nX-Pad=" + std::string(DesktopEntry::kMaxEntryBytes, 'a') + "\n");
       },
       "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(entry());
    c.make();
    const auto type = fs::symlink_status(entry()).type();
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
  EXPECT_EQ(entryKey(home_ / "elsewhere.desktop", "Icon"), std::nullopt);
}

TEST_F(AppControlTest, TheDataHomeComesFromTheUsersOwnDirectoriesOnly) {
  {
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    ASSERT_EQ(DesktopEntry::setIcon(kIcons / "wdn.png").message(), "");
    EXPECT_TRUE(fs::is_regular_file(home_ / ".local" / "share" / "applications" / "vexari.desktop"));
    EXPECT_FALSE(fs::exists("relative"));
  }
  ScopedEnv noHome("HOME", "");
  ScopedEnv noData("XDG_DATA_HOME", "");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  const std::string error = DesktopEntry::setIcon(kIcons / "wdn.png").message();
  EXPECT_NE(error.find("set HOME"), std::string::npos) << error;
  module_.iconName("sunset", {}, {});
  platform::drainMainQueue();
  EXPECT_EQ(log_.count("更换app图标发生错误了: " + error), 1);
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
