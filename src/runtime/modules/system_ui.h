// The small modules an iOS bundle looks for about the system's user interface, answered for a
// desktop window:
// - KeyboardObserver: keyboard events (none: the desktop's keyboard never covers the window).
// - StatusBarManager: no status bar (height 0); style and visibility calls are taken and have
//   nothing to change.
// - Appearance: the desktop's colour preference, "dark" when GNOME's color-scheme is
//   prefer-dark or the GTK theme asked for (GTK_THEME) is a dark variant, else "light";
//   setColorScheme overrides it for the app ("light", "dark", or "unspecified" to follow the
//   desktop again), with an `appearanceChanged` event.
// - I18nManager: right-to-left layout: on when forced, or when allowed and the locale's
//   language writes right to left; the script's choices are kept in the settings.
//
// Threads: each module's methods run on its own queue; the state they keep is atomic or
// behind a lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "runtime/modules/event_emitter_module.h"

namespace vexari::runtime {

class KeyboardObserver : public EventEmitterModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() { return emitterMethods<KeyboardObserver>(); }
};

class StatusBarManager : public EventEmitterModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  script_bridge::Value constantsToExport() override { return {{"HEIGHT", 0}, {"DEFAULT_BACKGROUND_COLOR", nullptr}}; }

  void getHeight(script_bridge::Callback callback) { callback(script_bridge::Value::array({{{"height", 0}}})); }
  void setStyle(std::optional<std::string>, std::optional<bool>) {}
  void setHidden(std::optional<bool>, std::optional<std::string>) {}
  void setNetworkActivityIndicatorVisible(std::optional<bool>) {}
};

class Appearance : public EventEmitterModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  // The desktop's preference: "dark" or "light".
  static std::string desktopColorScheme();

  script_bridge::Value getColorScheme();  // synchronous
  void setColorScheme(std::optional<std::string> scheme);

 private:
  platform::Mutex mu_;
  std::optional<std::string> override_ VEXARI_GUARDED_BY(mu_);
};

class I18nManager : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  script_bridge::Value constantsToExport() override;

  void allowRTL(std::optional<bool> allow);
  void forceRTL(std::optional<bool> force);
  void swapLeftAndRightInRTL(std::optional<bool> swap);
};

}  // namespace vexari::runtime
