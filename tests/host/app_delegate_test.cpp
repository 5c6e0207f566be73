// The host spine in-process: AppDelegate's launch, links, orientation answers and the
// network-permission path, with the fixture bundle of this folder as the app bundle.
#include "host/app_delegate.h"

#include <gtest/gtest.h>

#include <optional>

#include <csignal>

#include "host/view_controller.h"
#include "platform/app/network_permission_watcher.h"
#include "platform/app/ui.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/url_text.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"
#include "runtime/bundle_url_provider.h"
#include "runtime/orientation.h"
#include "runtime/root_view.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::host;
using platform::NetworkAccessState;
using platform::NetworkPermissionWatcher;

namespace {

// Each test drives the one shared UIApplication with this fixture's AppDelegate as its delegate.
// The network probe answers whatever probeState_ holds, so a test changes the permission seen by
// the watcher by storing a state before launching or before calling recheck.
class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads probeState_ on every probe rather than capturing its value, so a later
    // store takes effect at the next check. It is installed before any launch, so the first check
    // after launch already sees the fixture's state.
    network_.emplace([this] { return probeState_.load(); });
    platform::UIApplication::shared().setDelegate(&delegate_);
  }
  // The order matters: stopping the watcher first keeps new checks from being queued, and draining
  // then runs queued work while the delegate still exists. The application's key window and
  // delegate pointers are cleared before the network override goes away.
  void TearDown() override {
    watcher().stop();
    platform::drainMainQueue();
    platform::UIApplication::shared().setKeyWindow(nullptr);
    platform::UIApplication::shared().setDelegate(nullptr);
    network_.reset();
  }
  static NetworkPermissionWatcher& watcher() { return NetworkPermissionWatcher::shared(); }
  runtime::RootView& rootView() {
    // Valid only after a launch, since window() is null until then.
    return dynamic_cast<runtime::RootView&>(*delegate_.window()->rootViewController->view());
  }
  // waitFor is given a zero timeout, so each poll only looks at the captured log; the progress
  // comes from running main-queue tasks between polls.
  bool waitForLog(const std::string& fragment) {
    return platform::runMainQueueUntil([&] { return log_.waitFor(fragment, std::chrono::milliseconds(0)); });
  }
  int orientation() {
    // A null window asks for the application-wide answer; the tests compare the raw mask values.
    return delegate_.applicationSupportedInterfaceOrientationsForWindow(platform::UIApplication::shared(), nullptr);
  }

  // Starts as Accessible, so only a test that stores another state sees the permission path.
  std::atomic<NetworkAccessState> probeState_{NetworkAccessState::Accessible};
  // Optional so that SetUp can build the override around the probe lambda and TearDown can destroy
  // it at a chosen point, after the watcher has stopped.
  std::optional<vexari::testing::NetworkAccessOverride> network_;
  vexari::testing::LogCapture log_;
  AppDelegate delegate_;
};

TEST_F(AppDelegateTest, LaunchWithoutOptionsBuildsWindowAndRootView) {
  auto& app = platform::UIApplication::shared();
  EXPECT_EQ(delegate_.window(), nullptr);
  ASSERT_TRUE(delegate_.applicationDidFinishLaunchingWithOptions(app, nullptr));

  EXPECT_TRUE(watcher().alertEnabled());
  EXPECT_TRUE(watcher().isRunning());
  const auto& window = delegate_.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->frame, platform::UIScreen::main().bounds());
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_FALSE(window->hidden);
  auto* root = dynamic_cast<ViewController*>(window->rootViewController.get());
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->prefersHomeIndicatorAutoHidden());
  EXPECT_EQ(rootView().backgroundColor, platform::Color::white());
  // The expected URL is main.jsbundle inside the fixture directory named by VEXARI_BUNDLE_DIR,
  // which the test's environment supplies.
  const auto bundle = std::filesystem::path(std::getenv("VEXARI_BUNDLE_DIR")) / "main.jsbundle";
  EXPECT_EQ(rootView().bundleURL(), platform::fileURLForPath(bundle.string()));
  EXPECT_EQ(rootView().moduleName(), "vexari");
  EXPECT_EQ(rootView().initialProperties(), nullptr);
  EXPECT_EQ(rootView().launchOptions(), nullptr);

  ASSERT_TRUE(waitForLog("HOST ready"));
  // Counted exactly once, so a second start of the scripts would show up here.
  EXPECT_EQ(log_.count("HOST started props=null"), 1);
  ASSERT_TRUE(waitForLog("HOST initial"));
  EXPECT_EQ(log_.count("HOST initial null"), 1);
}

TEST_F(AppDelegateTest, LaunchLinkReachesTheScriptsUnchanged) {
  auto& app = platform::UIApplication::shared();
  const platform::UIApplicationDelegate::LaunchOptions options{
      {platform::kLaunchOptionsURLKey, "vexari://launch?x=1&y=%20"}};
  ASSERT_TRUE(delegate_.applicationDidFinishLaunchingWithOptions(app, options));
  // The options map reaches the root view as given, and the scripts see the URL with its percent
  // escape intact.
  EXPECT_EQ(rootView().launchOptions(), options);
  ASSERT_TRUE(waitForLog("HOST initial"));
  EXPECT_EQ(log_.count("HOST initial vexari://launch?x=1&y=%20"), 1);
}

TEST_F(AppDelegateTest, LinksAndActivitiesReachTheScriptsAndDriveOrientation) {
  auto& app = platform::UIApplication::shared();
  ASSERT_TRUE(delegate_.applicationDidFinishLaunchingWithOptions(app, nullptr));
  ASSERT_TRUE(waitForLog("HOST ready"));
  // The mask changes only through the scripts, which run on the main queue; this is why the checks
  // below poll instead of reading the mask once.
  EXPECT_EQ(orientation(), 26);

  EXPECT_TRUE(delegate_.applicationOpenURLSourceApplicationAnnotation(app, "vexari://landscape", "com.example.source",
                                                                      {{"note", 1}}));
  // The module's methods run on the main queue.
  EXPECT_TRUE(platform::runMainQueueUntil([&] { return orientation() == 24; }));
  platform::UIWindow other(platform::Rect{0, 0, 10, 10});
  // A window other than the delegate's gets the same answer, so the mask does not depend on the
  // window asked about.
  EXPECT_EQ(delegate_.applicationSupportedInterfaceOrientationsForWindow(app, &other), 24);

  bool restorationCalled = false;
  EXPECT_TRUE(delegate_.applicationContinueUserActivityRestorationHandler(
      app, platform::UserActivity{"browsing", "https://example.com/page?a=b"},
      [&](std::vector<std::string>) { restorationCalled = true; }));
  ASSERT_TRUE(waitForLog("HOST link https://example.com/page?a=b"));
  // The activity's web address reaches the scripts as a link, and the restoration handler is never
  // called.
  EXPECT_FALSE(restorationCalled);

  // A link with no source application and no annotation is still accepted, and it puts the mask
  // back to its value before the landscape link.
  EXPECT_TRUE(delegate_.applicationOpenURLSourceApplicationAnnotation(app, "vexari://unlock", std::nullopt, nullptr));
  EXPECT_TRUE(platform::runMainQueueUntil([&] { return orientation() == 26; }));
  EXPECT_EQ(log_.count("HOST link vexari://landscape"), 1);
}

TEST_F(AppDelegateTest, DeniedNetworkLogsOncePerNotificationAndShowsTheAlert) {
  // Stored before launch, so the first check after launch already finds the permission restricted.
  probeState_ = NetworkAccessState::Restricted;
  auto& app = platform::UIApplication::shared();
  ASSERT_TRUE(delegate_.applicationDidFinishLaunchingWithOptions(app, nullptr));
  auto root = delegate_.window()->rootViewController;
  // The first check runs on the main queue after launch.
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return root->presentedViewController() != nullptr; }));
  // Exactly one log line for one check in the restricted state.
  EXPECT_EQ(log_.count("网络权限被关闭"), 1);

  auto alert = std::dynamic_pointer_cast<platform::UIAlertController>(root->presentedViewController());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title, "网络连接失败");
  EXPECT_EQ(alert->message, "检测到网络权限可能未开启，您可以在“设置”中检查蜂窝移动网络");
  EXPECT_EQ(alert->preferredStyle, platform::UIAlertController::Style::Alert);
  ASSERT_EQ(alert->actions.size(), 2u);
  EXPECT_EQ(alert->actions[0].title, "取消");
  EXPECT_EQ(alert->actions[0].style, platform::UIAlertAction::Style::Cancel);
  EXPECT_EQ(alert->actions[1].title, "设置");
  EXPECT_EQ(alert->actions[1].style, platform::UIAlertAction::Style::Default);

  // Another notification in the same state: one more line, still one alert.
  watcher().recheck();
  platform::drainMainQueue();
  EXPECT_EQ(log_.count("网络权限被关闭"), 2);
  // The same pointer shows that the second restricted check logged again but presented no new
  // alert.
  EXPECT_EQ(root->presentedViewController(), alert);

  // Any other state writes nothing and takes the alert away.
  for (auto state : {NetworkAccessState::Accessible, NetworkAccessState::Unknown, NetworkAccessState::Checking}) {
    probeState_ = state;
    watcher().recheck();
    platform::drainMainQueue();
  }
  EXPECT_EQ(log_.count("网络权限被关闭"), 2);
  EXPECT_EQ(root->presentedViewController(), nullptr);

  // "取消" closes a shown alert.
  probeState_ = NetworkAccessState::Restricted;
  watcher().recheck();
  platform::drainMainQueue();
  auto again = std::dynamic_pointer_cast<platform::UIAlertController>(root->presentedViewController());
  ASSERT_NE(again, nullptr);
  // Index 0 is the cancel action checked above.
  again->tapAction(0);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(AppDelegateTest, TheApplicationRunLaunchesAndTearsDown) {
  // A task queued behind the launch ends the loop: the launch ran, the teardown stopped the
  // watcher and let go of the delegate.
  platform::DispatchQueue::main()->async(
      [] { platform::DispatchQueue::main()->async([] { platform::ApplicationLoop::quit(); }); });
  bool watcherRanUntilTeardown = false;
  // The third argument runs at teardown and records whether the watcher is still running. Seeing
  // it running shows that the launch started the watcher and that teardown reached this callback
  // before stopping it. A quit returns 0.
  EXPECT_EQ(platform::ApplicationRun(delegate_, nullptr, [&] { watcherRanUntilTeardown = watcher().isRunning(); }), 0);
  EXPECT_TRUE(watcherRanUntilTeardown);
  // The window outlives the loop; teardown clears only the application's delegate and key-window
  // pointers.
  EXPECT_NE(delegate_.window(), nullptr);
  EXPECT_FALSE(watcher().isRunning());
  EXPECT_EQ(platform::UIApplication::shared().delegate(), nullptr);
  EXPECT_EQ(platform::UIApplication::shared().keyWindow(), nullptr);
}

TEST_F(AppDelegateTest, ALoopThatEndsBeforeTheLaunchSkipsIt) {
  // The loop ends (a quit, as a SIGTERM does) before the launch task gets its turn; teardown
  // must not launch.
  platform::DispatchQueue::main()->async([] { platform::ApplicationLoop::quit(); });
  bool tornDown = false;
  // The quit was queued before ApplicationRun queued the launch, so it runs first and the launch
  // never does.
  EXPECT_EQ(platform::ApplicationRun(delegate_, nullptr, [&] { tornDown = true; }), 0);
  EXPECT_TRUE(tornDown);
  // A null window here proves that the launch was skipped.
  EXPECT_EQ(delegate_.window(), nullptr);
  EXPECT_FALSE(watcher().isRunning());
}

TEST(BundleLocator, UsesTheDevelopmentServerOnlyForAValidLocation) {
  vexari::testing::LogCapture log;
  // The provider is process-wide, so its location is reset to nullopt at the end of the test.
  auto& provider = runtime::BundleURLProvider::sharedSettings();
  const auto packaged =
      platform::fileURLForPath((std::filesystem::path(std::getenv("VEXARI_BUNDLE_DIR")) / "main.jsbundle").string());
  EXPECT_EQ(provider.jsBundleURLForBundleRoot("index", std::nullopt), packaged);

  // A valid host:port switches the URL to the development server, built from the bundle root
  // "index".
  provider.setJsLocation("127.0.0.1:8081");
  EXPECT_EQ(provider.jsBundleURLForBundleRoot("index", std::nullopt),
            "http://127.0.0.1:8081/index.bundle?platform=ios&dev=true");
  // Each rejected location falls back to the packaged bundle instead of producing a
  // development-server URL.
  for (const char* bad : {"evil.example/x?", "user@host:1", "host:1/../a", "a b", "host:http", "[::1:8081"}) {
    provider.setJsLocation(std::string(bad));
    EXPECT_EQ(provider.jsBundleURLForBundleRoot("index", std::nullopt), packaged) << bad;
  }
  // Rejected locations are reported in the log, not only ignored.
  EXPECT_TRUE(log.waitFor("it must be host:port"));
  provider.setJsLocation(std::nullopt);
  EXPECT_EQ(provider.jsBundleURLForBundleRoot("index", std::nullopt), packaged);
}

}  // namespace

// The static TempDir lasts until the process exits. XDG_CONFIG_HOME is set before any test runs,
// so settings written by the code under test go into that directory.
int main(int argc, char** argv) {
  // Settings go to a private directory; the fixture bundle comes from the test's environment.
  static vexari::testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
