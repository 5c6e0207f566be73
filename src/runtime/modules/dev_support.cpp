/*
 * Backs four development modules. DevSettings turns reload requests into a log line and a reload
 * notification on the main thread, and takes its other calls without acting on them.
 * DevLoadingView writes messages to the log. SettingsManager keeps a map of settings in user
 * defaults under kSettingsKey, merging or erasing keys under a mutex.
 */
#include "runtime/modules/dev_support.h"

#include "platform/app/ui.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/user_defaults.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(DevSettings)
VEXARI_EXPORT_MODULE(LogBox)
VEXARI_EXPORT_MODULE(DevLoadingView)
VEXARI_EXPORT_MODULE(SettingsManager)

using script_bridge::exportMethod;
using script_bridge::exportMethodAcceptingAnyArguments;
using script_bridge::Value;

std::vector<script_bridge::MethodDescriptor> DevSettings::exportedMethods() {
  auto methods = emitterMethods<DevSettings>();
  methods.push_back(exportMethod("", "reload", &DevSettings::reload));
  methods.push_back(
      exportMethodAcceptingAnyArguments("", "reloadWithReason:(string)reason", &DevSettings::reloadWithReason));
  methods.push_back(exportMethod("onFastRefresh", "onFastRefresh", &DevSettings::noArguments));
  methods.push_back(exportMethod("toggleElementInspector", "toggleElementInspector", &DevSettings::noArguments));
  methods.push_back(exportMethod("openDebugger", "openDebugger", &DevSettings::noArguments));
  // Each of these four switches gets its own exported entry, named after the switch, and all of
  // them go to setting(), which ignores the value.
  for (const char* name :
       {"setHotLoadingEnabled", "setIsDebuggingRemotely", "setProfilingEnabled", "setIsShakeToShowDevMenuEnabled"}) {
    methods.push_back(
        exportMethodAcceptingAnyArguments(name, std::string(name) + ":(boolean)enabled", &DevSettings::setting));
  }
  methods.push_back(exportMethodAcceptingAnyArguments("", "addMenuItem:(string)title", &DevSettings::addMenuItem));
  return methods;
}

void DevSettings::reload() {
  reloadWithReason(std::nullopt);
}

void DevSettings::reloadWithReason(std::optional<std::string> reason) {
  // reload() passes no reason, so its line has no parentheses; a reason "x" gives "reloading the
  // script bundle (x)".
  platform::SystemLog::write("reloading the script bundle" + (reason ? " (" + *reason + ")" : std::string()));
  // The notification is posted from the main thread, not from this module's queue, and this method
  // does not wait for it.
  platform::DispatchQueue::main()->async(
      [] { platform::NotificationCenter::defaultCenter().post(platform::UIApplication::kReloadRequestNotification); });
}

std::vector<script_bridge::MethodDescriptor> LogBox::exportedMethods() {
  return {exportMethod("", "show", &LogBox::show), exportMethod("", "hide", &LogBox::hide)};
}

std::vector<script_bridge::MethodDescriptor> DevLoadingView::exportedMethods() {
  return {exportMethodAcceptingAnyArguments("",
                                            "showMessage:(string)message withColor:(number)color "
                                            "withBackgroundColor:(number)backgroundColor",
                                            &DevLoadingView::showMessage),
          exportMethod("", "hide", &DevLoadingView::hide)};
}

// The colours are taken and ignored; a missing message writes nothing.
void DevLoadingView::showMessage(std::optional<std::string> message, std::optional<double>, std::optional<double>) {
  if (message) platform::SystemLog::write(*message);
}

std::vector<script_bridge::MethodDescriptor> SettingsManager::exportedMethods() {
  return {exportMethodAcceptingAnyArguments("", "setValues:(map)values", &SettingsManager::setValues),
          exportMethodAcceptingAnyArguments("", "deleteValues:(array)keys", &SettingsManager::deleteValues)};
}

Value SettingsManager::constantsToExport() {
  auto stored = platform::UserDefaults::standard().objectForKey(kSettingsKey);
  // A missing entry, or one that is not a map, is exported as an empty settings map.
  return Value{{"settings", stored && stored->is_object() ? *stored : Value::object()}};
}

void SettingsManager::setValues(Value values) {
  if (!values.is_object()) return;
  // The lock spans the read, the merge and the write, so two calls on this module cannot both read
  // the same old map and lose each other's keys.
  std::lock_guard lock(mu_);
  auto stored = platform::UserDefaults::standard().objectForKey(kSettingsKey);
  Value settings = stored && stored->is_object() ? *stored : Value::object();
  // Each given key replaces its stored value; keys that are not named keep theirs.
  for (auto it = values.begin(); it != values.end(); ++it) settings[it.key()] = it.value();
  (void)platform::UserDefaults::standard().setObject(kSettingsKey, settings);  // a failure is logged there
}

void SettingsManager::deleteValues(Value keys) {
  if (!keys.is_array()) return;
  std::lock_guard lock(mu_);
  auto stored = platform::UserDefaults::standard().objectForKey(kSettingsKey);
  // With nothing stored there is nothing to erase, so nothing is written back.
  if (!stored || !stored->is_object()) return;
  for (const Value& key : keys) {
    // Keys that are not strings are skipped.
    if (key.is_string()) stored->erase(key.get<std::string>());
  }
  (void)platform::UserDefaults::standard().setObject(kSettingsKey, *stored);
}

}  // namespace vexari::runtime
