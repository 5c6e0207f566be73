/*
 * Implements the headless UI model: screen size, lazily loaded views, one-level presentation,
 * alert text, the key window, opening links with xdg-open and alternate icons. Presentation goes
 * through a function pointer held in a mutex-guarded slot, platformPresent by default, that
 * exchangePresentImplementation can replace. platformPresent links presenter and presented both
 * ways, and dismissViewController undoes that link from either end.
 */
#include "platform/app/ui.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/app/desktop_entry.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/system_log.h"
#include "platform/net/url.h"

// The process environment, passed on to the spawned opener.
extern char** environ;

namespace vexari::platform {
namespace {

struct PresentSlot {
  std::mutex mu;
  UIViewController::PresentImplementation impl = &UIViewController::platformPresent;
};

PresentSlot& presentSlot() {
  static NoDestructor<PresentSlot> slot;  // exchanged from static initialisers
  return *slot;
}

}  // namespace

const UIScreen& UIScreen::main() {
  // Computed once, on first use. The size is 390 x 844 unless VEXARI_SCREEN_SIZE holds two
  // positive numbers as WxH: "1280x720" gives 1280 x 720, while "0x720" or "wide" keep the
  // default.
  static const UIScreen screen = [] {
    UIScreen s;
    s.bounds_ = Rect{0, 0, 390, 844};
    if (const char* size = std::getenv("VEXARI_SCREEN_SIZE")) {
      double w = 0, h = 0;
      if (std::sscanf(size, "%lfx%lf", &w, &h) == 2 && w > 0 && h > 0) s.bounds_ = Rect{0, 0, w, h};
    }
    return s;
  }();
  return screen;
}

std::shared_ptr<UIView> UIViewController::view() {
  if (!view_) {
    // The view is made and viewDidLoad runs on first access only; a view given through setView
    // skips viewDidLoad.
    view_ = std::make_shared<UIView>();
    viewDidLoad();
  }
  return view_;
}

void UIViewController::setView(std::shared_ptr<UIView> view) {
  view_ = std::move(view);
}

void UIViewController::presentViewController(std::shared_ptr<UIViewController> controller, bool animated,
                                             Completion completion) {
  PresentImplementation impl;
  {
    auto& slot = presentSlot();
    std::lock_guard lock(slot.mu);
    // Copied under the lock and called after it is released, so an implementation may itself
    // present or exchange without deadlocking on the non-recursive mutex.
    impl = slot.impl;
  }
  impl(*this, std::move(controller), animated, std::move(completion));
}

void UIViewController::platformPresent(UIViewController& receiver, std::shared_ptr<UIViewController> controller,
                                       bool animated, Completion completion) {
  if (!controller) return;
  // Only one presented controller at a time: a second request is logged and dropped, and its
  // completion is not called.
  if (receiver.presented_) {
    SystemLog::write("cannot present a view controller over one that is already presenting another");
    return;
  }
  receiver.presented_ = controller;
  // The presenter owns the presented controller; the back pointer is raw and is cleared on
  // dismissal.
  controller->presenting_ = &receiver;
  controller->didPresent();
  if (completion) completion();
}

UIViewController::PresentImplementation UIViewController::exchangePresentImplementation(
    PresentImplementation replacement) {
  auto& slot = presentSlot();
  std::lock_guard lock(slot.mu);
  std::swap(slot.impl, replacement);
  return replacement;
}

void UIViewController::dismissViewController(bool animated, Completion completion) {
  UIViewController* presenter = this;
  std::shared_ptr<UIViewController> target = presented_;
  // Called on the presented controller, it dismisses itself through its presenter; with neither
  // link set it does nothing.
  if (!target) {
    if (presenting_ == nullptr) return;
    presenter = presenting_;
    target = presenter->presented_;
  }
  // target keeps the controller alive after the presenter drops its reference, until didDismiss
  // has run.
  presenter->presented_.reset();
  target->presenting_ = nullptr;
  target->didDismiss();
  if (completion) completion();
}

void UIAlertController::tapAction(std::size_t index) {
  if (index >= actions.size()) return;
  // Dismissal may drop the last owning reference. The action is copied because its handler runs
  // after the alert is gone.
  auto keepAlive = shared_from_this();
  const UIAlertAction action = actions[index];
  dismissViewController(true, nullptr);
  if (action.handler) action.handler(action);
}

std::string UIAlertController::describe() const {
  std::string out = preferredStyle == Style::Alert ? "+-- alert -----------------------------\n"
                                                   : "+-- action sheet ----------------------\n";
  out += "| title:   " + title.value_or("(none)") + "\n";
  out += "| message: " + message.value_or("(none)") + "\n";
  out += "| buttons:";
  for (const auto& a : actions) {
    out += " [" + a.title + (a.style == UIAlertAction::Style::Cancel ? " (cancel)" : "") + "]";
  }
  out += "\n+--------------------------------------\n";
  return out;
}

void UIAlertController::didPresent() {
  writeToStderr(describe());
}

void UIAlertController::didDismiss() {
  writeToStderr("+-- alert dismissed: " + title.value_or("(none)") + "\n");
}

void UIWindow::makeKeyAndVisible() {
  hidden = false;
  UIApplication::shared().setKeyWindow(this);
}

bool UIWindow::isKeyWindow() const {
  return UIApplication::shared().keyWindow() == this;
}

UIApplication& UIApplication::shared() {
  static NoDestructor<UIApplication> app;  // lives as long as the process
  return *app;
}

std::optional<std::string> URLWithString(std::string_view text) {
  if (!URL::isStrictlyWellFormed(text)) return std::nullopt;
  return std::string(text);
}

bool UIApplication::canOpenURL(const std::string& url) const {
  // rfind at position 0 is a prefix test: any URL starting with the settings string is refused, as
  // is one that is not strictly well formed.
  if (!URLWithString(url) || url.rfind(kOpenSettingsURLString, 0) == 0) return false;
  return true;
}

bool UIApplication::openURL(const std::string& url) {
  if (!canOpenURL(url)) return false;
  // An argument vector, never a shell: the URL cannot become a command or an option (a text
  // with a scheme cannot start with '-').
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  // The app ignores SIGPIPE; the opener gets the default back, as any program expects.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number itself rather than setting errno.
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    SystemLog::write("cannot start xdg-open to open a link; is xdg-utils installed?");
    return false;
  }
  // The detached thread reaps the child so it does not linger as a zombie; its exit status is not
  // used.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

bool UIApplication::supportsAlternateIcons() const {
  std::error_code ec;
  // The error_code overload turns a filesystem error into false instead of an exception.
  return std::filesystem::is_directory(Bundle::main().bundlePath() / "icons", ec);
}

void UIApplication::setAlternateIconName(const std::optional<std::string>& name,
                                         std::function<void(const Status&)> completion) {
  Status outcome;
  std::optional<std::filesystem::path> icon;
  if (name) {
    // A plain name keeps the path inside icons: "dark" becomes icons/dark.png, while "", ".", ".."
    // or any name with a slash is refused.
    const bool plainName = !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..";
    icon = Bundle::main().bundlePath() / "icons" / (*name + ".png");
    std::error_code ec;
    if (!plainName || !std::filesystem::is_regular_file(*icon, ec)) {
      outcome =
          Status::notFound("no alternate icon named \"" + *name + "\" (the app bundle has no icons/" + *name + ".png)");
    }
  }
  // A nullopt name passes nullopt to DesktopEntry::setIcon. The name is stored only when the icon
  // was set, and completion runs synchronously with the outcome.
  if (outcome.ok()) outcome = DesktopEntry::setIcon(icon);
  if (outcome.ok()) alternateIconName_ = name;
  if (completion) completion(outcome);
}

}  // namespace vexari::platform
