#include "platform/app/ui_application.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/app/desktop_entry.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/system_log.h"
#include "platform/net/url.h"

extern char** environ;

namespace vexari::platform {

UIApplication& UIApplication::shared() {
  static NoDestructor<UIApplication> app;  // lives as long as the process
  return *app;
}

std::optional<std::string> URLWithString(std::string_view text) {
  if (!URL::isStrictlyWellFormed(text)) return std::nullopt;
  return std::string(text);
}

bool UIApplication::canOpenURL(const std::string& url) const {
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
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    SystemLog::write("cannot start xdg-open to open a link; is xdg-utils installed?");
    return false;
  }
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

bool UIApplication::supportsAlternateIcons() const {
  std::error_code ec;
  return std::filesystem::is_directory(Bundle::main().bundlePath() / "icons", ec);
}

void UIApplication::setAlternateIconName(const std::optional<std::string>& name,
                                         std::function<void(const Status&)> completion) {
  Status outcome;
  std::optional<std::filesystem::path> icon;
  if (name) {
    const bool plainName = !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..";
    icon = Bundle::main().bundlePath() / "icons" / (*name + ".png");
    std::error_code ec;
    if (!plainName || !std::filesystem::is_regular_file(*icon, ec)) {
      outcome =
          Status::notFound("no alternate icon named \"" + *name + "\" (the app bundle has no icons/" + *name + ".png)");
    }
  }
  if (outcome.ok()) outcome = DesktopEntry::setIcon(icon);
  if (outcome.ok()) alternateIconName_ = name;
  if (completion) completion(outcome);
}

}  // namespace vexari::platform
