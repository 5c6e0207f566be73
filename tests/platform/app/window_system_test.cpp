// The UI model tells the window system in use what it must show: a window made key and
// visible, subviews added and removed, alerts presented and dismissed; a video view takes its
// player from it. And where the desktop module is looked for.
#include "platform/app/window_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app/headless_window_system.h"
#include "platform/app/ui.h"
#include "platform/media/headless_player.h"

namespace vexari::platform {
namespace {

// A HeadlessWindowSystem that appends one line to a caller-owned log for each callback it
// overrides, so the test can compare the exact order in which the UI model calls the window
// system. The log pointer has to stay valid for as long as this system is installed.
class RecordingWindowSystem : public HeadlessWindowSystem {
 public:
  explicit RecordingWindowSystem(std::vector<std::string>* log) : log_(log) {}
  const char* name() const override { return "recording"; }
  void showWindow(UIWindow&) override { log_->push_back("show window"); }
  void closeWindow(UIWindow&) override { log_->push_back("close window"); }
  void didAddSubview(UIView&, UIView& child) override { log_->push_back(what(child) + " added"); }
  void willRemoveSubview(UIView&, UIView& child) override { log_->push_back(what(child) + " removed"); }
  void showAlert(UIAlertController& a) override { log_->push_back("alert " + a.title.value_or("") + " shown"); }
  void hideAlert(UIAlertController& a) override { log_->push_back("alert " + a.title.value_or("") + " hidden"); }
  // Logs "player made" before handing back a HeadlessPlayer. In the expected log this line sits
  // between showing the window and adding the video view.
  std::shared_ptr<AVPlayer> makePlayer() override {
    log_->push_back("player made");
    return std::make_shared<HeadlessPlayer>();
  }

 private:
  // Labels a child by its dynamic type, so the log can tell a UIVideoView from a plain UIView. Any
  // other subclass reads as "view".
  static std::string what(UIView& v) { return dynamic_cast<UIVideoView*>(&v) ? "video view" : "view"; }
  std::vector<std::string>* log_;
};

TEST(WindowSystem, TheModelTellsTheWindowSystemWhatToShow) {
  std::vector<std::string> log;
  // Installing replaces the current window system, so every UI call inside the block below reports
  // to `log`.
  WindowSystem::install(std::make_unique<RecordingWindowSystem>(&log));
  {
    // The window lives only inside the block, so its destruction at the closing brace logs "close
    // window" before the system is uninstalled.
    auto window = std::make_unique<UIWindow>(Rect{0, 0, 100, 100});
    window->rootViewController = std::make_shared<UIViewController>();
    window->makeKeyAndVisible();
    window->makeKeyAndVisible();  // shown once
    auto root = window->rootViewController->view();
    auto video = std::make_shared<UIVideoView>();
    root->addSubview(video);
    auto plain = std::make_shared<UIView>();
    root->addSubview(plain);
    video->addSubview(plain);  // moved: out of the root first
    EXPECT_EQ(plain->superview(), video.get());
    // The root keeps only the video view. The move logged "view removed" from the root before
    // "view added" to the video view.
    EXPECT_EQ(root->subviews().size(), 1u);
    // Only "video view removed" is logged here. The plain view inside it moves along and gets no
    // remove callback of its own.
    video->removeFromSuperview();
    EXPECT_EQ(video->superview(), nullptr);

    auto alert = std::make_shared<UIAlertController>("Hi", std::nullopt, UIAlertController::Style::Alert);
    bool tapped = false;
    alert->addAction(UIAlertAction("OK", UIAlertAction::Style::Default, [&](const UIAlertAction&) {
      tapped = true;
      log.push_back("handler");
    }));
    // Presenting calls showAlert. tapAction then hides the alert before it runs the handler, so
    // "alert Hi hidden" comes before "handler" in the log.
    window->rootViewController->presentViewController(alert, true, nullptr);
    alert->tapAction(0);
    EXPECT_TRUE(tapped);
  }
  WindowSystem::install(nullptr);  // back to the headless model
  // The recorder names itself "recording", so reading "headless" shows that install(nullptr)
  // replaced it.
  EXPECT_STREQ(WindowSystem::current().name(), "headless");
  EXPECT_EQ(log, (std::vector<std::string>{"show window", "player made", "video view added", "view added",
                                           "view removed", "view added", "video view removed", "alert Hi shown",
                                           "alert Hi hidden", "handler", "close window"}));
}

TEST(WindowSystem, TheDesktopModuleIsLookedForBesideTheExecutableFirst) {
  const auto candidates = WindowSystem::desktopModuleCandidates();
  // The candidates come in order: the executable's own directory first, then two paths whose
  // parent directory is named vexari.
  ASSERT_EQ(candidates.size(), 3u);
  // On Linux, /proc/self/exe is a symlink to the running binary. Its parent directory is where the
  // first candidate must be.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(candidates[0], exe.parent_path() / "libvexari_desktop.so");
  EXPECT_EQ(candidates[1].filename(), "libvexari_desktop.so");
  EXPECT_EQ(candidates[1].parent_path().filename(), "vexari");
  EXPECT_EQ(candidates[2].parent_path().filename(), "vexari");
}

}  // namespace
}  // namespace vexari::platform
