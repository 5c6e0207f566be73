/*
 * Presenting and dismissing an alert hand it to WindowSystem::current() to show or hide. Tapping a
 * button dismisses the alert before running that button's handler.
 */
#include "platform/app/ui_alert_controller.h"

#include "platform/app/window_system.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {

void UIAlertController::tapAction(std::size_t index) {
  VEXARI_CHECK_MAIN_THREAD();
  if (index >= actions.size()) return;
  // Held across the call because dismissal can drop the last owning reference to this alert.
  auto keepAlive = shared_from_this();
  // Copied so the handler still has its action after dismissal.
  const UIAlertAction action = actions[index];
  dismissViewController(true, nullptr);
  if (action.handler) action.handler(action);
}

std::string UIAlertController::describe() const {
  std::string out = preferredStyle == Style::Alert ? "+-- alert -----------------------------\n"
                                                   : "+-- action sheet ----------------------\n";
  out += "| title:   " + title.value_or("(none)") + "\n";
  out += "| message: " + message.value_or("(none)") + "\n";
  out += "| buttons:";
  for (const auto& a : actions) {
    out += " [" + a.title + (a.style == UIAlertAction::Style::Cancel ? " (cancel)" : "") + "]";
  }
  out += "\n+--------------------------------------\n";
  return out;
}

void UIAlertController::didPresent() {
  VEXARI_CHECK_MAIN_THREAD();
  WindowSystem::current().showAlert(*this);
}

void UIAlertController::didDismiss() {
  VEXARI_CHECK_MAIN_THREAD();
  WindowSystem::current().hideAlert(*this);
}

}  // namespace vexari::platform
