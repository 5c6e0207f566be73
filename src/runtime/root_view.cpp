#include "runtime/root_view.h"

#include "platform/foundation/application_loop.h"
#include "platform/foundation/system_log.h"
#include "runtime/bridge/bridge_context.h"
#include "runtime/linking_manager.h"

namespace vexari::runtime {

RootView::RootView(std::optional<std::string> bundleURL, std::string moduleName, script_bridge::Value initialProperties,
                   script_bridge::Value launchOptions)
    : bundleURL_(std::move(bundleURL)),
      moduleName_(std::move(moduleName)),
      initialProperties_(std::move(initialProperties)),
      launchOptions_(std::move(launchOptions)) {
  start(true);
  linkObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      LinkingManager::kOpenURLNotification, nullptr, [this](const platform::Notification& note) {
        if (auto url = note.userInfo.find("url"); url != note.userInfo.end() && url->is_string()) {
          runtime_->emit("url", script_bridge::Value{{"url", url->get<std::string>()}});
        }
      });
  reloadObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::UIApplication::kReloadRequestNotification, nullptr, [this](const platform::Notification&) {
        // Posted on the main thread, where this view lives.
        reload();
      });
}

void RootView::start(bool quitOnFailure) {
  auto context = std::make_shared<BridgeContext>();
  context->bundleURL = bundleURL_;
  context->launchOptions = launchOptions_;
  registry_ = makeModuleRegistry(context);
  runtime_ = std::make_unique<ScriptRuntime>(registry_, launchOptions_, context);
  runtime_->loadAndRun(bundleURL_, moduleName_, initialProperties_, [quitOnFailure](const platform::Status&) {
    if (quitOnFailure) platform::ApplicationLoop::quitWithStatus(kLoadFailedExitStatus);
  });
}

void RootView::reload() {
  platform::SystemLog::write("loading the script bundle again");
  runtime_.reset();  // the engine stops; modules go once their queues let go of them
  registry_.reset();
  start(false);
}

RootView::~RootView() {
  platform::NotificationCenter::defaultCenter().removeObserver(reloadObserver_);
  platform::NotificationCenter::defaultCenter().removeObserver(linkObserver_);
}

}  // namespace vexari::runtime
