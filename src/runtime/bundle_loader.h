// Bundle loading: the script bundle's text from where the bundle locator (BundleURLProvider)
// points, a packaged file (file://) or the development server (http://, https://).
//
// Threads: load() blocks and may be called from any thread; loadAsync() is safe from any
// thread and loads on the loader's own serial queue, so a slow development server holds up
// nothing else.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/status.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::runtime {

struct LoadedBundle {
  std::string source;
  std::string sourceName;  // the file's path, or the address it was fetched from
};

class BundleLoader {
 public:
  BundleLoader();

  // The bundle at `url`. A file is read whole (a regular file, not through a symbolic link);
  // an address is fetched with a time-out of 60 s
  // and may redirect only within its own host and not from https to http, since what comes
  // back is code that will be run. The failure's message names the path or address and what
  // to check.
  static platform::Result<LoadedBundle> load(const std::string& url);

  // Loads the bundle at `url` on the loader's queue and hands it to `onLoaded` there; a
  // failure is one log line instead, after which `onFailed` (when given) gets it there.
  void loadAsync(std::string url, std::function<void(LoadedBundle)> onLoaded,
                 std::function<void(const platform::Status&)> onFailed = nullptr);

 private:
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace vexari::runtime
