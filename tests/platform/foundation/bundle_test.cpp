// The app bundle: its info dictionary, resources and build settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "in_child_process.h"
#include "platform/foundation/bundle.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using testing::TempDir;

TEST(Bundle, ReadsInfoDictionaryResourcesAndBuildSettings) {
  TempDir dir;
  // Written by Python's plistlib in binary form, an independent writer.
  int status = -1;
  testing::runCommand(
      "python3 -c \"import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps("
      "{'CFBundleShortVersionString':'9.8.7','VEXARI_PROXY_ID':'from-plist','VEXARI_IMAGE_KEY':'',"
      "'Count':3}, fmt=plistlib.FMT_BINARY))\" > '" +
          (dir / "Info.plist").string() + "'",
      "", &status);
  ASSERT_EQ(status, 0);
  testing::writeFile(dir / "main.jsbundle", "// js");

  Bundle bundle(dir.path());
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"), "9.8.7");
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("Count"), std::nullopt);  // not a text
  EXPECT_EQ(bundle.infoDictionary()["Count"], 3);
  EXPECT_EQ(bundle.pathForResource("main", "jsbundle"), dir / "main.jsbundle");
  EXPECT_EQ(bundle.pathForResource("missing", "jsbundle"), std::nullopt);
  EXPECT_EQ(bundle.pathForResource("..", ""), std::nullopt);
  EXPECT_EQ(bundle.pathForResource("../main", "jsbundle"), std::nullopt);

  EXPECT_EQ(bundle.buildSetting("VEXARI_PROXY_ID"), "from-plist");
  EXPECT_EQ(bundle.buildSetting("VEXARI_IMAGE_KEY"), std::nullopt);  // empty counts as not set
  testing::ScopedEnv env("VEXARI_PROXY_ID", "from-env");
  EXPECT_EQ(bundle.buildSetting("VEXARI_PROXY_ID"), "from-env");
}

TEST(Bundle, MainBundleIsTheBuiltOneWithTheProjectVersion) {
  // The test runs with VEXARI_BUNDLE_DIR unset, so the main bundle is the build directory.
  const char* buildDir = std::getenv("VEXARI_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  Bundle bundle{std::filesystem::path(buildDir)};
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"), VEXARI_VERSION);
}

TEST(Bundle, MainBundleWithoutAnOverrideIsTheExecutablesFolder) {
  // The build directory holds this test's executable and the built Info.plist. The child
  // starts elsewhere, so a bundle found from the working directory would not be it.
  const char* buildDir = std::getenv("VEXARI_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  const std::string result = inChildProcess([] {
    ::unsetenv("VEXARI_BUNDLE_DIR");
    if (::chdir("/") != 0) return std::string("chdir failed");
    const Bundle& bundle = Bundle::main();
    return bundle.bundlePath().string() + " " +
           bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").value_or("<no version>");
  });
  EXPECT_EQ(result, std::filesystem::canonical(buildDir).string() + " " + VEXARI_VERSION);
}

TEST(Bundle, MissingOrBrokenInfoPlistGivesAnEmptyDictionaryAndALogLine) {
  testing::LogCapture log;
  TempDir dir;
  Bundle empty(dir.path());
  EXPECT_TRUE(empty.infoDictionary().empty());
  testing::writeFile(dir / "Info.plist", "not a plist");
  Bundle broken(dir.path());
  EXPECT_TRUE(broken.infoDictionary().empty());
  EXPECT_EQ(log.texts().size(), 2u);
  // The line says why the list was refused, not only that it was.
  EXPECT_TRUE(log.waitFor("Info.plist is refused: it is neither a binary nor an XML property list"));
  std::filesystem::remove(dir / "Info.plist");
  ASSERT_EQ(::mkfifo((dir / "Info.plist").c_str(), 0600), 0);
  EXPECT_TRUE(
      testing::returnsInTime([&] { EXPECT_TRUE(Bundle(dir.path()).infoDictionary().empty()); }, dir / "Info.plist"));
  EXPECT_TRUE(log.waitFor("it is a named pipe"));
}

// An installed bundle names the machine's build settings file in its Info.plist; the file
// counts only while root alone may change it and its folder.
TEST(Bundle, BuildSettingsFileIsUsedOnlyWhenOnlyRootMayChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files that belong to root needs root";
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path etc = dir / "etc", file = etc / "build-settings.conf";
  const auto writeBundle = [&] {
    testing::writeFile(dir / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>VexariBuildSettingsFile</key><string>" +
                           file.string() +
                           "</string><key>VEXARI_PROXY_ID</key><string>from-plist</string>"
                           "<key>VEXARI_PROXY_KEY</key><string>plist-key</string></dict></plist>");
  };
  const auto writeSettings = [&](const std::string& text) {
    fs::remove_all(etc);
    fs::create_directory(etc);
    fs::permissions(etc, fs::perms(0755));
    testing::writeFile(file, text);
    fs::permissions(file, fs::perms(0644));
  };
  writeBundle();
  const std::string kSettings =
      "# the machine's keys\n[Build Settings]\nVEXARI_PROXY_ID=from-file\nVEXARI_IMAGE_KEY=\n";

  {
    testing::LogCapture log;
    writeSettings(kSettings);
    Bundle bundle(dir.path());
    EXPECT_EQ(bundle.buildSetting("VEXARI_PROXY_ID"), "from-file");
    EXPECT_EQ(bundle.buildSetting("VEXARI_PROXY_KEY"), "plist-key");   // not in the file
    EXPECT_EQ(bundle.buildSetting("VEXARI_IMAGE_KEY"), std::nullopt);  // empty counts as not set
    testing::ScopedEnv env("VEXARI_PROXY_ID", "from-env");
    EXPECT_EQ(bundle.buildSetting("VEXARI_PROXY_ID"), "from-env");
    EXPECT_TRUE(log.texts().empty());
  }

  // Each of these leaves the Info.plist's values, with one log line saying why (none for a
  // file that is not there).
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* logged;  // nullptr: nothing
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(file); }, nullptr},
      {"no settings folder", [&] { fs::remove_all(etc); }, nullptr},
      {"others may write the file", [&] { fs::permissions(file, fs::perms(0664)); },
       "group or others may write it (mode 0664)"},
      {"another user's file", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       "it belongs to uid 65534, not to root"},
      {"others may write the folder", [&] { fs::permissions(etc, fs::perms(0777)); },
       "group or others may write it (mode 0777)"},
      {"a symbolic link",
       [&] {
         fs::rename(file, etc / "real.conf");
         fs::create_symlink(etc / "real.conf", file);
       },
       "it is a symbolic link"},
      {"not a key file", [&] { testing::writeFile(file, "VEXARI_PROXY_ID=from-file\n"); }, "is not a key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeSettings(kSettings);
    c.spoil();
    testing::LogCapture log;
    Bundle bundle(dir.path());
    EXPECT_EQ(bundle.buildSetting("VEXARI_PROXY_ID"), "from-plist");
    if (c.logged == nullptr) {
      EXPECT_TRUE(log.texts().empty());
    } else {
      ASSERT_EQ(log.texts().size(), 1u);
      EXPECT_NE(log.texts()[0].find(c.logged), std::string::npos) << log.texts()[0];
      EXPECT_EQ(log.texts()[0].rfind("ignoring the build settings file: ", 0), 0u) << log.texts()[0];
    }
  }
}

// Binary lists whose references expand far beyond their bytes, written by plistlib (which
// shares a Python object everywhere it recurs), and a reference cycle made by hand.

}  // namespace
}  // namespace vexari::platform
