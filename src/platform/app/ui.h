// The headless UI model: screen, views, view controllers with presentation, alert
// controllers, windows and the shared application. Nothing is drawn; what would be shown is
// state that code and tests can read, and a presented alert is printed as a readable block
// on stderr.
//
// Threads: everything here is main-thread work, as on the phone platform; callers on other
// threads hop to DispatchQueue::main() first. The presentation implementation slot is the
// exception: it may be exchanged from a static initialiser before `main`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"

namespace vexari::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;
  static Color white() { return {1.0, 1.0, 1.0, 1.0}; }
};

class UIScreen {
 public:
  // The main screen: 390 x 844 points unless VEXARI_SCREEN_SIZE ("WxH") says otherwise.
  static const UIScreen& main();
  Rect bounds() const { return bounds_; }

 private:
  Rect bounds_;
};

class UIView {
 public:
  virtual ~UIView() = default;
  Rect frame;
  std::optional<Color> backgroundColor;
};

class UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  using Completion = std::function<void()>;
  // The process-wide presentation implementation: the receiver, the controller to present,
  // the animated flag and the completion block.
  using PresentImplementation = std::function<void(
      UIViewController& receiver, std::shared_ptr<UIViewController> controller, bool animated, Completion completion)>;

  UIViewController() = default;
  virtual ~UIViewController() = default;

  virtual void viewDidLoad() {}
  virtual void didReceiveMemoryWarning() {}
  virtual bool prefersHomeIndicatorAutoHidden() const { return false; }

  // The view, made (and viewDidLoad called) on first use.
  std::shared_ptr<UIView> view();
  void setView(std::shared_ptr<UIView> view);
  bool isViewLoaded() const { return view_ != nullptr; }

  // Presents `controller` over this one through the current presentation implementation.
  void presentViewController(std::shared_ptr<UIViewController> controller, bool animated, Completion completion);
  // Takes away what this controller presents (or, if it presents nothing, this controller
  // from its presenter).
  void dismissViewController(bool animated, Completion completion);

  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  UIViewController* presentingViewController() const { return presenting_; }

  // The platform's own presentation: one controller presented at a time (a second one
  // while another is shown is refused with a log line, as the platform does).
  static void platformPresent(UIViewController& receiver, std::shared_ptr<UIViewController> controller, bool animated,
                              Completion completion);

  // Replaces the process-wide presentation implementation and answers the one it replaced;
  // a hook keeps that one to reach the platform's presentation.
  static PresentImplementation exchangePresentImplementation(PresentImplementation replacement);

 protected:
  // Called after this controller was presented, or dismissed (printing an alert, say).
  virtual void didPresent() {}
  virtual void didDismiss() {}

 private:
  std::shared_ptr<UIView> view_;
  std::shared_ptr<UIViewController> presented_;
  UIViewController* presenting_ = nullptr;
};

class UIAlertAction {
 public:
  enum class Style { Default, Cancel, Destructive };
  UIAlertAction(std::string title, Style style, std::function<void(const UIAlertAction&)> handler = {})
      : title(std::move(title)), style(style), handler(std::move(handler)) {}
  std::string title;
  Style style;
  std::function<void(const UIAlertAction&)> handler;
};

class UIAlertController : public UIViewController {
 public:
  enum class Style { ActionSheet, Alert };
  UIAlertController(std::optional<std::string> title, std::optional<std::string> message, Style style)
      : title(std::move(title)), message(std::move(message)), preferredStyle(style) {}

  void addAction(UIAlertAction action) { actions.push_back(std::move(action)); }
  // What tapping a button does: the alert goes away, then the action's handler runs.
  void tapAction(std::size_t index);

  std::optional<std::string> title;
  std::optional<std::string> message;
  Style preferredStyle;
  std::vector<UIAlertAction> actions;

  // The block printed on stderr while the alert is shown.
  std::string describe() const;

 protected:
  void didPresent() override;
  void didDismiss() override;
};

class UIWindow {
 public:
  explicit UIWindow(Rect frame) : frame(frame) {}
  Rect frame;
  std::shared_ptr<UIViewController> rootViewController;
  void makeKeyAndVisible();
  bool isKeyWindow() const;
  bool hidden = true;
};

struct UserActivity {
  std::string activityType;
  std::optional<std::string> webpageURL;
};

class UIApplication;

// What the application tells its delegate. Every call is on the main thread.
class UIApplicationDelegate {
 public:
  using LaunchOptions = nlohmann::ordered_json;  // a map, or null when there are none
  using RestorationHandler = std::function<void(std::vector<std::string>)>;

  virtual ~UIApplicationDelegate() = default;
  virtual bool applicationDidFinishLaunchingWithOptions(UIApplication& application, const LaunchOptions& options) = 0;
  virtual bool applicationOpenURLSourceApplicationAnnotation(UIApplication&, const std::string& url,
                                                             const std::optional<std::string>& sourceApplication,
                                                             const nlohmann::ordered_json& annotation) {
    return false;
  }
  virtual bool applicationContinueUserActivityRestorationHandler(UIApplication&, const UserActivity&,
                                                                 RestorationHandler) {
    return false;
  }
  // Interface-orientation mask: portrait 2, landscape left 16, landscape right 8.
  virtual int applicationSupportedInterfaceOrientationsForWindow(UIApplication&, UIWindow*) { return 26; }
};

// The launch options' key for the link that started the application.
inline constexpr const char* kLaunchOptionsURLKey = "url";

// The platform's URL parser: `text` when it is an absolute URL by the strict rules of RFC
// 3986 (a scheme, nothing but URL characters, well-formed percent escapes), nothing otherwise.
std::optional<std::string> URLWithString(std::string_view text);

class UIApplication {
 public:
  static UIApplication& shared();

  UIApplicationDelegate* delegate() const { return delegate_; }
  void setDelegate(UIApplicationDelegate* delegate) { delegate_ = delegate; }

  // The key window (the one most recently made key and visible), or nullptr.
  UIWindow* keyWindow() const { return keyWindow_; }
  void setKeyWindow(UIWindow* window) { keyWindow_ = window; }

  // Opens a URL outside the application with xdg-open, started with an argument vector (no
  // shell). A text that URLWithString does not take opens nothing. Answers whether xdg-open
  // started (false, with a log line, when there is no xdg-open on PATH).
  bool openURL(const std::string& url);
  bool canOpenURL(const std::string& url) const;

  // The application settings page has no counterpart on this platform.
  static constexpr const char* kOpenSettingsURLString = "app-settings:";

  // Alternate icons: named icons found as `<bundle>/icons/<name>.png`, supported when the
  // bundle has an `icons` folder. Setting one writes its absolute path as `Icon=` into the
  // user's desktop entry (see DesktopEntry); nothing selects the default icon again. The
  // completion runs before the call returns, with OK or the failure (an unknown name, a
  // desktop entry that cannot be written).
  bool supportsAlternateIcons() const;
  void setAlternateIconName(const std::optional<std::string>& name, std::function<void(const Status&)> completion);
  std::optional<std::string> alternateIconName() const { return alternateIconName_; }

 private:
  UIApplicationDelegate* delegate_ = nullptr;
  UIWindow* keyWindow_ = nullptr;
  std::optional<std::string> alternateIconName_;
};

// The process entry's hand-over: turns the arguments into launch options (a single argument
// is the link that started the application), makes sure one instance runs per user (a
// second start hands its link to the first and exits 0), launches the delegate and runs the
// application loop. Ends the process with the loop's exit status once the loop is over and
// the delegate is gone; returns only when it ends early (usage errors, a link handed over).
int ApplicationMain(int argc, char** argv, std::unique_ptr<UIApplicationDelegate> delegate);

// ApplicationMain's loop and teardown: makes `delegate` the application's delegate, queues
// its launch on the main queue, runs the application loop, then tears down: calls
// `beforeTeardown` (no more outside input), stops the network watcher, runs what is left on
// the main queue and lets go of the key window and the delegate. A launch still queued when
// the loop ends (a SIGTERM that came first) never runs. Answers the loop's exit status.
// REQUIRES: main thread, outside ApplicationLoop::run().
int ApplicationRun(UIApplicationDelegate& delegate, const UIApplicationDelegate::LaunchOptions& options,
                   const std::function<void()>& beforeTeardown);

}  // namespace vexari::platform
