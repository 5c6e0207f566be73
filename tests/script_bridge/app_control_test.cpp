// RNJSToNative and the platform work behind it: the script-facing contract, promises that
// never settle, main-queue hand-off, link opening, and the alternate icon as the user's
// desktop entry (the entry itself is tested in tests/platform/app). The app bundle is the
// fixture_bundle folder beside this file (two icons).
#include "script_bridge/app_control.h"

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
#include "platform/threads/application_loop.h"
#include "script_bridge/module_registry.h"
#include "support/desktop_entry_reader.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::script_bridge;
using platform::DesktopEntry;
using script_bridge::Value;
using vexari::testing::entryKey;
using vexari::testing::LogCapture;
using vexari::testing::ScopedEnv;
using vexari::testing::TempDir;
using vexari::testing::validatorComplaints;
namespace fs = std::filesystem;

namespace {

// Resolved once during static initialisation, so VEXARI_BUNDLE_DIR must be set before the test
// binary starts. The path is made absolute and lexically normal so that it compares as a plain
// string with the Icon= value the desktop entry holds.
const fs::path kIcons = fs::absolute(fs::path(std::getenv("VEXARI_BUNDLE_DIR")) / "icons").lexically_normal();

// Members are built in declaration order, so HOME and XDG_DATA_HOME already point into the fresh
// temporary home, and the log is already captured, by the time module_ is constructed.
class AppControlTest : public ::testing::Test {
 protected:
  // Where the entry should land, given the XDG_DATA_HOME that dataEnv_ sets to home_/data.
  fs::path entry() const { return home_ / "data" / "applications" / "vexari.desktop"; }

  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path().string()};
  ScopedEnv dataEnv_{"XDG_DATA_HOME", (home_ / "data").string()};
  LogCapture log_;
  RNJSToNative module_;
};

// Descriptors are checked by position, so the exported order is part of the contract, and each
// selector string is compared exactly as written.
TEST_F(AppControlTest, ExportsSixPromiseMethodsUnderTheirSelectors) {
  EXPECT_EQ(RNJSToNative::moduleName(), "");
  EXPECT_TRUE(RNJSToNative::requiresMainQueueSetup());
  EXPECT_EQ(module_.methodQueue(), nullptr);
  struct Row {
    const char* name;
    const char* selector;
    std::size_t values;
  };
  // values is the number of script arguments before the resolver and rejecter, so pushLiveListVc
  // takes none.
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
  // With an empty directory as PATH no external opener can be found, so the one valid link
  // produces a logged start failure instead of launching anything.
  TempDir emptyPath;
  ScopedEnv path("PATH", emptyPath.path().string());  // no xdg-open: a failed open is logged
  script_bridge::ModuleRegistry registry({script_bridge::moduleClassOf<RNJSToNative>("RNJSToNative")});
  std::atomic<int> settled{0}, released{0};
  // Ten calls with null and malformed arguments. Only the first updateApp text is a URL, which is
  // why exactly one opener failure is expected below.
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
    // An empty string means invoke accepted the call; a refusal would return its message.
    ASSERT_EQ(registry.invoke("RNJSToNative", method, script_bridge::Invocation{args, {}, std::move(promise)}), "")
        << method;
  }
  // Polls until all ten promises have been released. The log is still empty at that point, which
  // shows that no platform work has run before the main queue is served.
  ASSERT_TRUE(vexari::testing::eventually([&] { return released.load() == static_cast<int>(calls.size()); }));
  EXPECT_TRUE(log_.texts().empty()) << "platform work ran before the main queue did";

  // Serving the main queue runs the deferred work. Still no promise settles: the unknown icon and
  // the unopenable link each log exactly once, and no desktop entry is written.
  platform::drainMainQueue();
  EXPECT_EQ(settled.load(), 0);
  EXPECT_EQ(log_.count("更换app图标发生错误了: no alternate icon named \"no-such-icon\" (the app bundle has no "
                       "icons/no-such-icon.png)"),
            1);
  EXPECT_EQ(log_.count("cannot start xdg-open to open a link; is xdg-utils installed?"), 1)
      << "only the one text that is a URL reaches xdg-open";
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AppControlTest, IconNamesSelectTheBundleIconInTheDesktopEntry) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> icon;  // expected Icon= file, or nothing when the change fails
  };
  // An empty name and an absent name both fall back to wdn.png. A name with a path part is refused
  // with the same message as an unknown name.
  const std::vector<Case> cases = {
      {"sunset", "sunset.png"},          {"", "wdn.png"},           {std::nullopt, "wdn.png"},
      {"../icons/sunset", std::nullopt}, {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(absent)"));
    // Removed first so that a failing case can show it wrote no entry at all.
    fs::remove(entry());
    // The log size before the call, so each case checks only the lines it added.
    const std::size_t before = log_.texts().size();
    module_.iconName(c.name, {}, {});
    platform::drainMainQueue();
    const auto logged = log_.texts();
    if (c.icon) {
      EXPECT_EQ(logged.size(), before);
      EXPECT_EQ(entryKey(entry(), "Icon"), (kIcons / *c.icon).string());
      // The written entry must also pass the desktop-file validator with no complaints.
      EXPECT_EQ(validatorComplaints(entry()), "");
    } else {
      ASSERT_EQ(logged.size(), before + 1);
      EXPECT_EQ(logged.back(), "更换app图标发生错误了: no alternate icon named \"" + *c.name +
                                   "\" (the app bundle has no icons/" + *c.name + ".png)");
      EXPECT_FALSE(fs::exists(entry()));
    }
  }
}

// A relative XDG_DATA_HOME is ignored, so the entry falls back to HOME/.local/share and nothing is
// created under the working directory.
TEST_F(AppControlTest, TheDataHomeComesFromTheUsersOwnDirectoriesOnly) {
  {
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    ASSERT_EQ(DesktopEntry::setIcon(kIcons / "wdn.png").message(), "");
    EXPECT_TRUE(fs::is_regular_file(home_ / ".local" / "share" / "applications" / "vexari.desktop"));
    EXPECT_FALSE(fs::exists("relative"));
  }
  // The ScopedEnv objects hold both variables for this scope. unsetenv then removes them outright,
  // so the lookup sees them absent rather than empty, and the error must name HOME.
  ScopedEnv noHome("HOME", "");
  ScopedEnv noData("XDG_DATA_HOME", "");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  const std::string error = DesktopEntry::setIcon(kIcons / "wdn.png").message();
  EXPECT_NE(error.find("set HOME"), std::string::npos) << error;
  // The module reports the same failure as its log line, behind the icon-change error prefix,
  // exactly once.
  module_.iconName("sunset", {}, {});
  platform::drainMainQueue();
  EXPECT_EQ(log_.count("更换app图标发生错误了: " + error), 1);
}

}  // namespace
