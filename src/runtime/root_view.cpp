#include "runtime/root_view.h"

#include "platform/app/ui_screen.h"
#include "platform/app/ui_surface_view.h"
#include "platform/foundation/system_log.h"
#include "platform/threads/application_loop.h"
#include "runtime/bridge/bridge_context.h"
#include "runtime/linking_manager.h"
#include "runtime/ui/ui_manager.h"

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
  showRenderedViews();
  runtime_->loadAndRun(bundleURL_, moduleName_, initialProperties_, [quitOnFailure](const platform::Status&) {
    if (quitOnFailure) platform::ApplicationLoop::quitWithStatus(kLoadFailedExitStatus);
  });
}

// The views a React Native app renders go to root 1 (the root tag runApplication names), shown
// on a surface that fills this view, made when the app first renders.
void RootView::showRenderedViews() {
  const auto* module = registry_->module("UIManager");
  auto ui = module ? std::dynamic_pointer_cast<ui::UIManager>(module->instance) : nullptr;
  if (!ui) return;
  const platform::Rect screen = platform::UIScreen::main().bounds();
  const platform::Size size{screen.width, screen.height};
  ui->registerRootView(kRootTag, size, [this, alive = std::weak_ptr<bool>(alive_), size] {
    std::shared_ptr<platform::ViewSurface> surface;
    if (alive.expired()) return surface;  // this view went first (both on the main thread)
    if (surfaceView_) surfaceView_->removeFromSuperview();
    auto view = std::make_shared<platform::UISurfaceView>(size);
    view->frame = {0, 0, size.width, size.height};
    surfaceView_ = view;
    addSubview(view);
    return view->surface();
  });
}

void RootView::reload() {
  platform::SystemLog::write("loading the script bundle again");
  // The old app's screen goes with it; the new one shows its own once it renders.
  if (surfaceView_) surfaceView_->removeFromSuperview();
  surfaceView_.reset();
  runtime_.reset();  // the engine stops; modules go once their queues let go of them
  registry_.reset();
  start(false);
}

RootView::~RootView() {
  platform::NotificationCenter::defaultCenter().removeObserver(reloadObserver_);
  platform::NotificationCenter::defaultCenter().removeObserver(linkObserver_);
}

}  // namespace vexari::runtime
