#include "runtime/root_view.h"

#include "platform/foundation/application_loop.h"
#include "runtime/linking_manager.h"

namespace vexari::runtime {

RootView::RootView(std::optional<std::string> bundleURL, std::string moduleName, script_bridge::Value initialProperties,
                   script_bridge::Value launchOptions)
    : bundleURL_(std::move(bundleURL)),
      moduleName_(std::move(moduleName)),
      initialProperties_(std::move(initialProperties)),
      launchOptions_(std::move(launchOptions)),
      registry_(std::make_shared<script_bridge::ModuleRegistry>()),
      runtime_(std::make_unique<ScriptRuntime>(registry_, launchOptions_)) {
  linkObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      LinkingManager::kOpenURLNotification, nullptr, [this](const platform::Notification& note) {
        if (auto url = note.userInfo.find("url"); url != note.userInfo.end() && url->is_string()) {
          runtime_->emit("url", script_bridge::Value{{"url", url->get<std::string>()}});
        }
      });
  runtime_->loadAndRun(bundleURL_, moduleName_, initialProperties_, [](const platform::Status&) {
    platform::ApplicationLoop::quitWithStatus(kLoadFailedExitStatus);
  });
}

RootView::~RootView() {
  platform::NotificationCenter::defaultCenter().removeObserver(linkObserver_);
}

}  // namespace vexari::runtime
