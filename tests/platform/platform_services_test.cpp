// Notification centre, system log, bundle, settings and atomic replacement.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/bundle.h"
#include "platform/notification_center.h"
#include "platform/property_list.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using testing::TempDir;

// Runs `body` in a forked child and answers the text it returns: for what a process sets up
// once (the main bundle, the standard settings) under an environment of the test's choosing.
std::string inChildProcess(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string result = body();
    [[maybe_unused]] auto n = ::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return result;
}

TEST(NotificationCenter, DeliversByNameAndSenderOnThePostingThread) {
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<std::string> fromAny;
  std::thread::id handlerThread;
  center.addObserver("changed", nullptr, [&](const Notification& n) {
    fromAny.push_back(n.userInfo.value("k", ""));
    handlerThread = std::this_thread::get_id();
  });
  center.addObserver("changed", &a, [&](const Notification&) { ++a; });
  const auto token = center.addObserver("changed", &b, [&](const Notification&) { ++b; });

  center.post("changed", &a, {{"k", "1"}});
  center.post("changed", &b, {{"k", "2"}});
  center.post("other", &a);
  center.removeObserver(token);
  center.post("changed", &b, {{"k", "3"}});

  EXPECT_EQ(fromAny, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(NotificationCenter, ObserversMayChangeWhileOtherThreadsPost) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) center.post("tick");
  });
  for (int i = 0; i < 500; ++i) {
    auto t = center.addObserver("tick", nullptr, [&](const Notification&) { ++calls; });
    if (i % 2 == 0) center.removeObserver(t);
  }
  EXPECT_TRUE(testing::eventually([&] { return calls.load() > 1000; }));
  stop = true;
  poster.join();
}

TEST(SystemLog, WritesOnePrefixedLinePerCall) {
  testing::LogCapture capture;
  std::string line;
  auto previous = SystemLog::setSink([&](const LogRecord& r) { line = r.line; });
  SystemLog::write("网络权限被关闭");
  SystemLog::setSink(previous);
  const std::regex format(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} vexari\[\d+:\d+\] 网络权限被关闭$)");
  EXPECT_TRUE(std::regex_match(line, format)) << line;
}

TEST(Bundle, ReadsInfoDictionaryResourcesAndBuildSettings) {
  TempDir dir;
  // Written by Python's plistlib in binary form, an independent writer.
  int status = -1;
  testing::runCommand("python3 -c \"import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps("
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
  std::filesystem::remove(dir / "Info.plist");
  ASSERT_EQ(::mkfifo((dir / "Info.plist").c_str(), 0600), 0);
  EXPECT_TRUE(testing::returnsInTime([&] { EXPECT_TRUE(Bundle(dir.path()).infoDictionary().empty()); },
                                     dir / "Info.plist"));
  EXPECT_TRUE(log.waitFor("it is a named pipe"));
}

// Binary lists whose references expand far beyond their bytes, written by plistlib (which
// shares a Python object everywhere it recurs), and a reference cycle made by hand.
constexpr const char* kExpandingLists = R"PY(
import os, plistlib, struct, sys
out = sys.argv[1]
def write(name, value, fmt=plistlib.FMT_BINARY):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(plistlib.dumps(value, fmt=fmt))
tree = 'leaf'
for _ in range(40):
    tree = [tree, tree]
write('shared-arrays', tree)                  # 2^40 leaves in a few hundred bytes
write('shared-text', ['y' * 30000] * 10000)   # 300 MB of text in 40 KB
small = ['s', 1]
write('some-sharing', {'a': small, 'b': [small, small]})
write('many-values-xml', list(range(2000)), plistlib.FMT_XML)
# One array whose only element is itself.
body = b'bplist00' + bytes([0xA1, 0x00])
trailer = bytes(6) + bytes([1, 1]) + struct.pack('>QQQ', 1, 0, len(body))
with open(os.path.join(out, 'cycle'), 'wb') as f:
    f.write(body + bytes([8]) + trailer)
)PY";

TEST(PropertyList, BoundsWhatReferencesExpandToBeforeDecoding) {
  TempDir dir;
  int status = -1;
  testing::runCommand("/usr/bin/python3 - '" + dir.path().string() + "'", kExpandingLists, &status);
  ASSERT_EQ(status, 0);
  EXPECT_LT(std::filesystem::file_size(dir / "shared-arrays"), 500u);
  for (const char* refused : {"shared-arrays", "shared-text", "cycle"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(readPropertyList(testing::readFile(dir / refused)), std::nullopt);
  }
  // Sharing within the limits decodes, unless shared containers are ruled out.
  const std::string some = testing::readFile(dir / "some-sharing");
  EXPECT_EQ(readPropertyList(some), nlohmann::ordered_json::parse(R"({"a":["s",1],"b":[["s",1],["s",1]]})"));
  PropertyListLimits noSharing;
  noSharing.allowSharedContainers = false;
  EXPECT_EQ(readPropertyList(some, noSharing), std::nullopt);
  // XML has no references, but the same limits hold.
  const std::string xml = testing::readFile(dir / "many-values-xml");
  EXPECT_EQ(readPropertyList(xml).value_or(nullptr).size(), 2000u);
  PropertyListLimits fewValues;
  fewValues.maxValues = 1000;
  EXPECT_EQ(readPropertyList(xml, fewValues), std::nullopt);
}

TEST(UserDefaults, KeepsValuesAcrossInstancesInAPrivateFile) {
  TempDir dir;
  const auto file = dir / "vexari" / "settings.json";
  {
    UserDefaults d(file);
    EXPECT_EQ(d.stringForKey("jsLocation"), std::nullopt);
    EXPECT_TRUE(d.setObject("jsLocation", "localhost:8081"));
    EXPECT_TRUE(d.setObject("n", 5));
  }
  UserDefaults again(file);
  EXPECT_EQ(again.stringForKey("jsLocation"), "localhost:8081");
  EXPECT_EQ(again.stringForKey("n"), std::nullopt);
  EXPECT_EQ(again.objectForKey("n"), 5);
  EXPECT_TRUE(again.removeObject("n"));
  EXPECT_EQ(UserDefaults(file).objectForKey("n"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserDefaults, AnUnreadableFileIsKeptAsideNotOverwritten) {
  testing::LogCapture log;
  TempDir dir;
  const auto file = dir / "settings.json";
  testing::writeFile(file, "{ this is not json");
  UserDefaults d(file);
  EXPECT_EQ(d.objectForKey("x"), std::nullopt);
  EXPECT_TRUE(d.setObject("x", 1));
  EXPECT_EQ(testing::readFile(dir / "settings.json.invalid"), "{ this is not json");
  EXPECT_TRUE(log.waitFor("is not a JSON object"));
}

// Settings someone else could have planted or changed are not read, and not written over.
TEST(UserDefaults, RefusesSettingsAnotherUserOwnsOrMayWrite) {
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
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir home;
    const auto dir = home / "vexari";
    const auto file = dir / "settings.json";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    testing::writeFile(file, planted);
    ::chmod(file.c_str(), 0600);
    c.spoil(dir, file);

    testing::LogCapture log;
    UserDefaults d(file);
    EXPECT_EQ(d.stringForKey("jsLocation"), std::nullopt);
    EXPECT_FALSE(d.setObject("jsLocation", "mine:8081"));
    if (std::filesystem::is_regular_file(file)) EXPECT_EQ(testing::readFile(file), planted);
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(c.logged), std::string::npos) << texts[0];
  }
}

// Without HOME and XDG_CONFIG_HOME there is no private place for settings: there are none,
// and a file planted under the temporary directory is not read. Checked in a child process,
// since the standard settings are made once per process.
TEST(UserDefaults, NoHomeMeansNoSettingsNotASharedDirectory) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "vexari");
  testing::writeFile(tmp / "vexari" / "settings.json", R"({"jsLocation":"planted.example:8081"})");
  const std::string result = inChildProcess([&] {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    testing::LogCapture log;
    std::string out = UserDefaults::standard().stringForKey("jsLocation").value_or("<none>");
    out += UserDefaults::standard().setObject("jsLocation", "x") ? " saved" : " not saved";
    for (const auto& text : log.texts()) out += "\n" + text;
    return out;
  });
  EXPECT_EQ(result,
            "<none> not saved\nno settings: neither XDG_CONFIG_HOME nor HOME names a directory; starting with empty "
            "settings, and none will be saved");
  EXPECT_EQ(testing::readFile(tmp / "vexari" / "settings.json"), R"({"jsLocation":"planted.example:8081"})");
}

TEST(AtomicFile, ReplacesWholeAndLeavesTheTargetAloneOnFailure) {
  TempDir dir;
  const auto target = dir / "item";
  testing::writeFile(target, "old");
  EXPECT_TRUE(writeFileAtomically(target, "new", 0640));
  EXPECT_EQ(testing::readFile(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  {
    AtomicFileWriter abandoned(target, 0600);
    abandoned.write("partial");
  }  // never committed
  EXPECT_EQ(testing::readFile(target), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temp left

  std::string error;
  EXPECT_FALSE(writeFileAtomically(dir / "no-such-dir" / "x", "y", 0600, &error));
  EXPECT_NE(error.find("cannot create a temporary file"), std::string::npos) << error;
}

TEST(AtomicFile, DirectoryFormWritesWhereTheDescriptorPointsAndCanKeepTheTarget) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  const int dirFd = ::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::filesystem::rename(dir / "a", dir / "b");  // the path moves; the descriptor does not
  {
    AtomicFileWriter writer(dirFd, "item", 0600);
    writer.write("first");
    EXPECT_TRUE(writer.commit());
  }
  {
    AtomicFileWriter writer(dirFd, "item", 0600);
    writer.write("second");
    EXPECT_FALSE(writer.commit(/*replaceExisting=*/false));
    EXPECT_EQ(writer.errorNumber(), EEXIST);
  }
  ::close(dirFd);
  EXPECT_EQ(testing::readFile(dir / "b" / "item"), "first");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "b"), {}), 1);  // no temp left
}

}  // namespace
}  // namespace vexari::platform
