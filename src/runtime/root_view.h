// The root script view: made from a bundle URL, the name of a script application, initial
// properties and the launch options. It starts a script runtime with every registered
// native module, loads the bundle and runs the application registered under that name.
// Links that the link handler delivers while it lives go to the scripts' Linking listeners.
// A bundle that cannot be loaded leaves the view with nothing to show: after the loader's log
// line the application loop is told to end with kLoadFailedExitStatus. A reload request
// (UIApplication::kReloadRequestNotification: Ctrl+R in the window, DevSettings.reload())
// stops the runtime and its modules and starts new ones on the bundle fetched again; a reload
// that cannot load the bundle is logged and leaves the app running.
//
// Threads: made and destroyed on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/app/ui.h"
#include "platform/foundation/notification_center.h"
#include "runtime/script_runtime.h"

namespace vexari::runtime {

class RootView : public platform::UIView {
 public:
  static constexpr int kLoadFailedExitStatus = 1;

  RootView(std::optional<std::string> bundleURL, std::string moduleName, script_bridge::Value initialProperties,
           script_bridge::Value launchOptions);
  ~RootView() override;

  const std::optional<std::string>& bundleURL() const { return bundleURL_; }
  const std::string& moduleName() const { return moduleName_; }
  const script_bridge::Value& initialProperties() const { return initialProperties_; }
  const script_bridge::Value& launchOptions() const { return launchOptions_; }
  ScriptRuntime& runtime() { return *runtime_; }
  // Loads the bundle again with a new runtime and new modules.
  void reload();

 private:
  std::optional<std::string> bundleURL_;
  std::string moduleName_;
  script_bridge::Value initialProperties_;
  script_bridge::Value launchOptions_;
  void start(bool quitOnFailure);

  std::shared_ptr<const script_bridge::ModuleRegistry> registry_;
  std::unique_ptr<ScriptRuntime> runtime_;
  platform::NotificationCenter::ObserverToken linkObserver_ = 0;
  platform::NotificationCenter::ObserverToken reloadObserver_ = 0;
};

}  // namespace vexari::runtime
