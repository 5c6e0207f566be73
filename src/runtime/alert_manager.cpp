/*
 * Turns a script's alert arguments into an alert controller with one action per button and
 * presents it on the key window's root view controller. Each action reports its button's position
 * through the script's callback.
 */
#include "runtime/alert_manager.h"

#include "platform/app/ui.h"
#include "platform/foundation/system_log.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(AlertManager)

using script_bridge::Value;

namespace {

std::optional<std::string> text(const Value& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::vector<script_bridge::MethodDescriptor> AlertManager::exportedMethods() {
  using script_bridge::exportMethod;
  return {exportMethod("", "alertWithArgs:(map)args callback:(callback)callback", &AlertManager::alertWithArgs)};
}

void AlertManager::alertWithArgs(Value args, script_bridge::Callback callback) {
  using platform::UIAlertAction;
  auto alert = std::make_shared<platform::UIAlertController>(text(args, "title"), text(args, "message"),
                                                             platform::UIAlertController::Style::Alert);
  // A missing or non-array buttons entry, or args that are not a map, leaves the alert with no
  // listed buttons.
  const Value buttons = args.is_object() && args.contains("buttons") ? args["buttons"] : Value::array();
  std::size_t index = 0;
  for (const Value& b : buttons.is_array() ? buttons : Value::array()) {
    // Unknown or missing styles become Default and a missing text becomes "OK". For buttons
    // [{text: 'Keep'}, {text: 'Delete', style: 'destructive'}], pressing Delete calls back with
    // [1].
    const std::string style = text(b, "style").value_or("default");
    alert->addAction(UIAlertAction(text(b, "text").value_or("OK"),
                                   style == "cancel"        ? UIAlertAction::Style::Cancel
                                   : style == "destructive" ? UIAlertAction::Style::Destructive
                                                            : UIAlertAction::Style::Default,
                                   [callback, i = index](const UIAlertAction&) { callback(Value::array({i})); }));
    ++index;
  }
  // The lone fallback OK action answers with index 0.
  if (index == 0) {
    alert->addAction(UIAlertAction("OK", UIAlertAction::Style::Default,
                                   [callback](const UIAlertAction&) { callback(Value::array({0})); }));
  }
  platform::UIWindow* window = platform::UIApplication::shared().keyWindow();
  // Without a window or root view controller nothing is presented and the callback is never
  // called.
  if (window == nullptr || !window->rootViewController) {
    platform::SystemLog::write("an alert cannot be shown: the app has no window yet");
    return;
  }
  window->rootViewController->presentViewController(alert, true, nullptr);
}

}  // namespace vexari::runtime
