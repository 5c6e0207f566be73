/*
 * Prints alerts to stderr as text, with one line when one is dismissed, and answers each player
 * request with a new HeadlessPlayer.
 */
#include "platform/app/headless_window_system.h"

#include "platform/app/ui_alert_controller.h"
#include "platform/base/env.h"
#include "platform/media/headless_player.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {

void HeadlessWindowSystem::showAlert(UIAlertController& alert) {
  VEXARI_CHECK_MAIN_THREAD();
  writeToStderr(alert.describe());
}

void HeadlessWindowSystem::hideAlert(UIAlertController& alert) {
  VEXARI_CHECK_MAIN_THREAD();
  // An alert without a title is shown as "(none)".
  writeToStderr("+-- alert dismissed: " + alert.title.value_or("(none)") + "\n");
}

std::shared_ptr<AVPlayer> HeadlessWindowSystem::makePlayer() {
  VEXARI_CHECK_MAIN_THREAD();
  return std::make_shared<HeadlessPlayer>();
}

}  // namespace vexari::platform
