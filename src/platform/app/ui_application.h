// UIApplication: the shared application: its delegate, key window, links opened outside it,
// alternate icons; and the platform's strict URL check.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/ui_application_delegate.h"
#include "platform/app/ui_window.h"
#include "platform/base/status.h"

namespace vexari::platform {

class UIApplication {
 public:
  static UIApplication& shared();

  // Whether the person is using the app: active (its window has the focus, or there is no
  // window), inactive (shown without the focus), background (minimised). The window system
  // sets it; each change posts the notification of the state entered.
  enum class State { Active, Inactive, Background };
  static constexpr const char* kDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
  static constexpr const char* kWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
  static constexpr const char* kDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
  // Safe from any thread.
  State applicationState() const { return state_.load(); }
  void setApplicationState(State state);

  // Posted when the person asks the app to load its script bundle again (Ctrl+R in the
  // window, or the scripts' own reload): the root view does it.
  static constexpr const char* kReloadRequestNotification = "VexariReloadRequestNotification";

  UIApplicationDelegate* delegate() const { return delegate_; }
  void setDelegate(UIApplicationDelegate* delegate) { delegate_ = delegate; }

  // The key window (the one most recently made key and visible), or nullptr.
  UIWindow* keyWindow() const { return keyWindow_; }
  void setKeyWindow(UIWindow* window) { keyWindow_ = window; }

  // Opens a URL outside the application with xdg-open, started with an argument vector (no
  // shell). A text that is not a strictly well-formed absolute URL
  // (URL::isStrictlyWellFormed) opens nothing. Answers whether xdg-open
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
  std::atomic<State> state_{State::Active};
  UIApplicationDelegate* delegate_ = nullptr;
  UIWindow* keyWindow_ = nullptr;
  std::optional<std::string> alternateIconName_;
};

}  // namespace vexari::platform
