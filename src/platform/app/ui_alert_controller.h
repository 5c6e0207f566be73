// UIAlertController: an alert or action sheet with a title, a message and buttons. Presented,
// it is shown by the window system in use: a modal dialog on the window with a display, a
// readable block on stderr in the headless model.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/ui_alert_action.h"
#include "platform/app/ui_view_controller.h"

namespace vexari::platform {

class UIAlertController : public UIViewController {
 public:
  enum class Style { ActionSheet, Alert };
  UIAlertController(std::optional<std::string> title, std::optional<std::string> message, Style style)
      : title(std::move(title)), message(std::move(message)), preferredStyle(style) {}

  void addAction(UIAlertAction action) { actions.push_back(std::move(action)); }
  // What tapping a button does: the alert goes away, then the action's handler runs.
  void tapAction(std::size_t index);

  std::optional<std::string> title;
  std::optional<std::string> message;
  Style preferredStyle;
  std::vector<UIAlertAction> actions;

  // The block the headless model prints on stderr while the alert is shown.
  std::string describe() const;

 protected:
  void didPresent() override;
  void didDismiss() override;
};

}  // namespace vexari::platform
