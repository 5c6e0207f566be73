/*
 * Implements the shared application, a single instance that lives for the whole process. Changes
 * of its state are announced through the default notification center. Links go through canOpenURL
 * and are then handed to an xdg-open child that is started and detached. Alternate icons are
 * looked up in the bundle's icons folder and written out through DesktopEntry. Each method that
 * changes something checks first that it runs on the main thread.
 */
#include "platform/app/ui_application.h"

#include <filesystem>

#include "platform/app/child_process.h"
#include "platform/app/desktop_entry.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/net/url.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {

UIApplication& UIApplication::shared() {
  static NoDestructor<UIApplication> app;  // lives as long as the process
  return *app;
}

void UIApplication::setApplicationState(State state) {
  VEXARI_CHECK_MAIN_THREAD();
  // exchange stores the new state and returns the old one, so setting Active twice in a row posts
  // only once.
  if (state_.exchange(state) == state) return;
  // Background falls through to the last branch, so every state maps to the notification of the
  // state being entered.
  const char* name = state == State::Active     ? kDidBecomeActiveNotification
                     : state == State::Inactive ? kWillResignActiveNotification
                                                : kDidEnterBackgroundNotification;
  NotificationCenter::defaultCenter().post(name, this, {});
}

bool UIApplication::canOpenURL(const std::string& url) const {
  // rfind with position 0 is a prefix test, so "app-settings:" and anything that starts with it
  // are refused.
  if (!URL::isStrictlyWellFormed(url) || url.rfind(kOpenSettingsURLString, 0) == 0) return false;
  return true;
}

bool UIApplication::openURL(const std::string& url) {
  VEXARI_CHECK_MAIN_THREAD();
  if (!canOpenURL(url)) return false;
  // A text with a scheme cannot start with '-', so the URL cannot become an option either.
  auto opener = ChildProcess::start({"xdg-open", url});
  if (!opener) {
    SystemLog::write("cannot start xdg-open to open a link; is xdg-utils installed?");
    return false;
  }
  // The answer only reports that xdg-open started, not whether it managed to open the link.
  opener->detach();
  return true;
}

bool UIApplication::supportsAlternateIcons() const {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return std::filesystem::is_directory(Bundle::main().bundlePath() / "icons", ec);
}

void UIApplication::setAlternateIconName(const std::optional<std::string>& name,
                                         std::function<void(const Status&)> completion) {
  VEXARI_CHECK_MAIN_THREAD();
  Status outcome;
  std::optional<std::filesystem::path> icon;
  if (name) {
    // Only a bare file name is accepted, so "", "a/b", "." and ".." are refused before the
    // filesystem is touched.
    const bool plainName = !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..";
    icon = Bundle::main().bundlePath() / "icons" / (*name + ".png");
    std::error_code ec;
    // Short-circuiting means the file check runs only for plain names, and any failure leaves
    // outcome not OK.
    if (!plainName || !std::filesystem::is_regular_file(*icon, ec)) {
      outcome =
          Status::notFound("no alternate icon named \"" + *name + "\" (the app bundle has no icons/" + *name + ".png)");
    }
  }
  // With no name, icon stays empty and outcome stays OK, so setIcon receives an empty optional.
  if (outcome.ok()) outcome = DesktopEntry::setIcon(icon);
  // The remembered name changes only after the desktop entry was written, so a failure keeps the
  // previous name.
  if (outcome.ok()) alternateIconName_ = name;
  if (completion) completion(outcome);
}

}  // namespace vexari::platform
