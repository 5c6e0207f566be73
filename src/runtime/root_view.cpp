#include "runtime/root_view.h"

#include "platform/app/ui_screen.h"
#include "platform/app/ui_surface_view.h"
#include "platform/foundation/application_loop.h"
#include "runtime/linking_manager.h"
#include "runtime/ui/ui_manager.h"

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
  // The views a React Native app renders go to root 1 (the root tag runApplication names),
  // shown on a surface that fills this view, made when the app first renders.
  if (const auto* module = registry_->module("UIManager")) {
    if (auto ui = std::dynamic_pointer_cast<ui::UIManager>(module->instance)) {
      const platform::Rect screen = platform::UIScreen::main().bounds();
      const platform::Size size{screen.width, screen.height};
      ui->registerRootView(kRootTag, size, [this, alive = std::weak_ptr<bool>(alive_), size] {
        std::shared_ptr<platform::ViewSurface> surface;
        if (alive.expired()) return surface;  // this view went first (both on the main thread)
        auto view = std::make_shared<platform::UISurfaceView>(size);
        view->frame = {0, 0, size.width, size.height};
        addSubview(view);
        return view->surface();
      });
    }
  }
  runtime_->loadAndRun(bundleURL_, moduleName_, initialProperties_, [](const platform::Status&) {
    platform::ApplicationLoop::quitWithStatus(kLoadFailedExitStatus);
  });
}

RootView::~RootView() {
  platform::NotificationCenter::defaultCenter().removeObserver(linkObserver_);
}

}  // namespace vexari::runtime
