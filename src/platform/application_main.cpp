#include <unistd.h>

#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/dispatch.h"
#include "platform/link_channel.h"
#include "platform/network_permission_watcher.h"
#include "platform/system_log.h"
#include "platform/ui.h"
#include "platform/url_text.h"

namespace vexari::platform {
namespace {

constexpr const char* kUsage =
    "usage: vexari [URL]\n"
    "  Starts the app. URL is a link to open in it, as a desktop URL handler passes it\n"
    "  (Exec=vexari %u); when vexari is already running, the link goes to that instance.\n";

void deliverLink(std::string url) {
  DispatchQueue::main()->async([url = std::move(url)] {
    Application& app = Application::shared();
    if (auto* delegate = app.delegate()) {
      delegate->applicationOpenURLSourceApplicationAnnotation(app, url, std::nullopt, nullptr);
    }
  });
}

}  // namespace

int ApplicationMain(int argc, char** argv, std::unique_ptr<ApplicationDelegate> delegate) {
  std::string url;
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2) {
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    url = argv[1];
    if (!urlScheme(url)) {
      std::fprintf(stderr, "vexari: \"%s\" is not a link (a URL such as vexari://open or https://...)\n%s",
                   url.c_str(), kUsage);
      return 2;
    }
  }

  std::unique_ptr<LinkChannel> channel;
  std::string error;
  switch (LinkChannel::claimOrHandOver(url, [](std::string link) {
            if (urlScheme(link)) {
              deliverLink(std::move(link));
            } else {
              SystemLog::write("ignored a handed-over text that is not a link");
            }
          }, channel, error)) {
    case LinkChannel::Outcome::HandedOver:
      std::fprintf(stderr, url.empty() ? "vexari is already running\n"
                                       : "vexari is already running; the link was handed to it\n");
      return 0;
    case LinkChannel::Outcome::Failed:
      SystemLog::write("link channel unavailable (" + error + "); links from later starts will not reach this one");
      break;
    case LinkChannel::Outcome::Primary:
      break;
  }

  Application& app = Application::shared();
  app.setDelegate(delegate.get());
  ApplicationDelegate::LaunchOptions options = nullptr;
  if (!url.empty()) options = ApplicationDelegate::LaunchOptions{{kLaunchOptionsURLKey, url}};
  DispatchQueue::main()->async([&app, &delegate, options] {
    delegate->applicationDidFinishLaunchingWithOptions(app, options);
  });
  const int status = ApplicationLoop::run();

  // Orderly teardown: no more links or network notifications, then the delegate and all it
  // holds (window, root view, script runtime).
  channel.reset();
  NetworkPermissionWatcher::shared().stop();
  drainMainQueue();
  app.setKeyWindow(nullptr);
  app.setDelegate(nullptr);
  delegate.reset();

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
