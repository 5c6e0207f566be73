#include "platform/app/application_main.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/app/link_channel.h"
#include "platform/app/network_permission_watcher.h"
#include "platform/app/ui.h"
#include "platform/foundation/system_log.h"
#include "platform/net/url_text.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::platform {
namespace {

constexpr const char* kUsage =
    "usage: vexari [--headless] [URL]\n"
    "       vexari --version | --help\n"
    "  Starts the app. URL is a link to open in it, as a desktop URL handler passes it\n"
    "  (Exec=vexari %u); when vexari is already running, the link goes to that instance.\n"
    "  With a display (WAYLAND_DISPLAY or DISPLAY) the app shows a window; --headless, or no\n"
    "  display, runs it without one (alerts are printed on stderr, video is read, not shown).\n"
    "\n"
    "Exit status: 0 when the app is ended (Ctrl-C, SIGTERM, closing the window) or the link\n"
    "was handed to the running vexari; 1 when the script bundle cannot be loaded (the log says\n"
    "why), a production bundle stops on an uncaught error, or the running vexari refused the\n"
    "link; 2 when the arguments are not a link.\n";

// The desktop form when a display is there and the headless one was not asked for; the
// headless model otherwise, or when the desktop form cannot start (with a log line saying why).
void chooseWindowSystem(bool headless) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (headless || (!set("WAYLAND_DISPLAY") && !set("DISPLAY"))) return;
  Result<std::unique_ptr<WindowSystem>> desktop = WindowSystem::loadDesktop();
  if (!desktop) {
    SystemLog::write("no window: " + desktop.status().message() + "; running headless");
    return;
  }
  WindowSystem::install(std::move(*desktop));
}

void deliverLink(std::string url) {
  DispatchQueue::main()->async([url = std::move(url)] {
    UIApplication& app = UIApplication::shared();
    if (auto* delegate = app.delegate()) {
      delegate->applicationOpenURLSourceApplicationAnnotation(app, url, std::nullopt, nullptr);
    }
  });
}

}  // namespace

int ApplicationRun(UIApplicationDelegate& delegate, const UIApplicationDelegate::LaunchOptions& options,
                   const std::function<void()>& beforeTeardown) {
  UIApplication& app = UIApplication::shared();
  app.setDelegate(&delegate);
  auto tearingDown = std::make_shared<bool>(false);  // main thread only
  DispatchQueue::main()->async([&app, &delegate, options, tearingDown] {
    if (*tearingDown) return;  // the loop ended before the launch: nothing to start now
    delegate.applicationDidFinishLaunchingWithOptions(app, options);
  });
  const int status = ApplicationLoop::run();

  // Orderly teardown: no more links or network notifications, then what the main queue
  // still holds, then the window and the delegate.
  *tearingDown = true;
  if (beforeTeardown) beforeTeardown();
  NetworkPermissionWatcher::shared().stop();
  drainMainQueue();
  app.setKeyWindow(nullptr);
  app.setDelegate(nullptr);
  return status;
}

namespace {

// Reads the command line into `url` and `headless`. Returns the exit status when the process
// ends here (help, version, a bad argument), or nullopt to go on.
std::optional<int> readArguments(int argc, char** argv, std::string& url, bool& headless) {
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--headless") == 0) {
    headless = true;
    first = 2;
  }
  if (argc - first > 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc - first != 1) return std::nullopt;
  if (std::strcmp(argv[first], "-h") == 0 || std::strcmp(argv[first], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::strcmp(argv[first], "--version") == 0) {
    std::printf("vexari %s\n", VEXARI_VERSION);
    return 0;
  }
  url = argv[first];
  if (!urlScheme(url)) {
    std::fprintf(stderr, "vexari: \"%s\" is not a link (a URL such as vexari://open or https://...)\n%s", url.c_str(),
                 kUsage);
    return 2;
  }
  return std::nullopt;
}

// Claims this user's link channel, or hands `url` to the vexari that holds it. Returns the exit
// status when the process ends here, or nullopt with `channel` set (or empty when links cannot
// reach this instance).
std::optional<int> claimLinks(const std::string& url, std::unique_ptr<LinkChannel>& channel) {
  Result<std::unique_ptr<LinkChannel>> claimed = LinkChannel::claimOrHandOver(url, [](std::string link) -> Status {
    if (!urlScheme(link)) {
      SystemLog::write("refused a handed-over text that is not a link");
      return Status::invalidArgument("not a link (a URL such as vexari://open or https://...)");
    }
    deliverLink(std::move(link));
    return {};
  });
  if (claimed && !*claimed) {
    std::fprintf(
        stderr, url.empty() ? "vexari is already running\n" : "vexari is already running; the link was handed to it\n");
    return 0;
  }
  if (claimed) {
    channel = std::move(*claimed);
  } else if (claimed.status().code() == Status::Code::kPermissionDenied) {
    std::fprintf(stderr, "vexari: %s\n", claimed.status().message().c_str());
    return 1;
  } else {
    SystemLog::write("link channel unavailable (" + claimed.status().message() +
                     "); links from later starts will not reach this one");
  }
  return std::nullopt;
}

}  // namespace

int ApplicationMain(int argc, char** argv, std::unique_ptr<UIApplicationDelegate> delegate) {
  // A log reader that goes away (`vexari 2>&1 | head -1`) must not end the app: writes to it
  // then fail with EPIPE and the line is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  std::string url;
  bool headless = false;
  if (auto status = readArguments(argc, argv, url, headless)) return *status;
  std::unique_ptr<LinkChannel> channel;
  if (auto status = claimLinks(url, channel)) return *status;
  chooseWindowSystem(headless);
  UIApplicationDelegate::LaunchOptions options = nullptr;
  if (!url.empty()) options = UIApplicationDelegate::LaunchOptions{{kLaunchOptionsURLKey, url}};
  const int status = ApplicationRun(*delegate, options, [&channel] { channel.reset(); });
  delegate.reset();  // and all it holds: window, root view, script runtime

  // Like the platform's application main, this never returns: the process ends here without
  // running static destructors. Threads that are not ours (the engine's helpers) and module
  // tasks still under way would otherwise race the libraries' teardown at exit.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // what exit() would have checked
#endif
  ::_exit(status);
}

}  // namespace vexari::platform
