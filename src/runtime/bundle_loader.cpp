#include "runtime/bundle_loader.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/foundation/system_log.h"
#include "platform/net/url_loading.h"
#include "platform/net/url_text.h"

namespace vexari::runtime {

BundleLoader::BundleLoader() : queue_(platform::DispatchQueue::create("com.vexari.runtime.loader")) {}

platform::Result<LoadedBundle> BundleLoader::load(const std::string& url) {
  if (auto path = platform::pathForFileURL(url)) {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      return platform::Status::ioError("cannot read the script bundle " + *path +
                                       " (missing or unreadable); check the app bundle's main.jsbundle");
    }
    return LoadedBundle{text.str(), *path};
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

void BundleLoader::loadAsync(std::string url, std::function<void(LoadedBundle)> onLoaded) {
  queue_->async([url = std::move(url), onLoaded = std::move(onLoaded)] {
    auto bundle = load(url);
    if (!bundle) {
      platform::SystemLog::write(bundle.status().message());
      return;
    }
    onLoaded(std::move(bundle).value());
  });
}

}  // namespace vexari::runtime
