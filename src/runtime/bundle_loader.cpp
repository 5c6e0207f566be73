#include "runtime/bundle_loader.h"

#include <fcntl.h>

#include <chrono>

#include "platform/files/regular_file.h"
#include "platform/foundation/system_log.h"
#include "platform/net/url_loading.h"
#include "platform/net/url_text.h"

namespace vexari::runtime {
namespace {

// Far above any real bundle (tens of megabytes); a file beyond it is not one.
constexpr std::size_t kMaxBundleBytes = std::size_t{256} << 20;

}  // namespace

BundleLoader::BundleLoader() : queue_(platform::DispatchQueue::create("com.vexari.runtime.loader")) {}

platform::Result<LoadedBundle> BundleLoader::load(const std::string& url) {
  if (auto path = platform::pathForFileURL(url)) {
    // Something other than a regular file there (a directory, a named pipe) is as unreadable
    // as a missing file, and is not waited on.
    auto text = platform::readRegularFile(AT_FDCWD, path->c_str(), kMaxBundleBytes);
    if (!text) {
      return platform::Status::ioError("cannot read the script bundle " + *path + " (" + text.status().message() +
                                       "); check the app bundle's main.jsbundle");
    }
    return LoadedBundle{std::move(text).value(), *path};
  }
  platform::URLRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(60);
  // The bundle is code that will be run: a redirect may not hand it to another host or take
  // it off https.
  request.redirects = platform::RedirectPolicy::SameHostSecure;
  auto response = platform::sendSynchronousRequest(request);
  if (!response || response->statusCode != 200) {
    const std::string error = response.status().message();
    const bool redirected = !response && error.rfind("refused a redirect", 0) == 0;
    return platform::Status::unavailable("cannot load the script bundle from " + url + ": " +
                                         (response ? "HTTP status " + std::to_string(response->statusCode) : error) +
                                         (redirected ? "; the development server must serve the bundle itself"
                                                     : "; is the development server running?"));
  }
  return LoadedBundle{std::move(response->body), url};
}

void BundleLoader::loadAsync(std::string url, std::function<void(LoadedBundle)> onLoaded,
                             std::function<void(const platform::Status&)> onFailed) {
  queue_->async([url = std::move(url), onLoaded = std::move(onLoaded), onFailed = std::move(onFailed)] {
    auto bundle = load(url);
    if (!bundle) {
      platform::SystemLog::write(bundle.status().message());
      if (onFailed) onFailed(bundle.status());
      return;
    }
    onLoaded(std::move(bundle).value());
  });
}

}  // namespace vexari::runtime
