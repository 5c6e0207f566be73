// The modules a development bundle uses:
// - DevSettings: reload() and reloadWithReason(reason) load the bundle again (as Ctrl+R in
//   the window does); the switches (hot loading, profiling, the inspector, menu items) are
//   taken and change nothing here.
// - LogBox: show() and hide(); the errors it would show reach the log and, with a window, a
//   dialog (ExceptionsManager).
// - DevLoadingView: showMessage(message, colour, background) writes the message to the log.
// - SettingsManager: the app's own settings (`settings` constant; setValues, deleteValues),
//   kept in the settings file under "SettingsManager".
//
// Threads: each module's methods run on its own queue; reload's request goes to the main
// thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "runtime/modules/event_emitter_module.h"

namespace vexari::runtime {

class DevSettings : public EventEmitterModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  void reload();
  void reloadWithReason(std::optional<std::string> reason);
  void setting(std::optional<bool>) {}
  void addMenuItem(std::optional<std::string>) {}
  void noArguments() {}
};

class LogBox : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  void show() {}
  void hide() {}
};

class DevLoadingView : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  void showMessage(std::optional<std::string> message, std::optional<double> color, std::optional<double> background);
  void hide() {}
};

class SettingsManager : public script_bridge::NativeModule {
 public:
  static constexpr const char* kSettingsKey = "SettingsManager";
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  script_bridge::Value constantsToExport() override;
  void setValues(script_bridge::Value values);
  void deleteValues(script_bridge::Value keys);

 private:
  std::mutex mu_;
};

}  // namespace vexari::runtime
