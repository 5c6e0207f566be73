// UIAlertAction: one button of an alert, with its style and what it does.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace vexari::platform {

class UIAlertAction {
 public:
  enum class Style { Default, Cancel, Destructive };
  UIAlertAction(std::string title, Style style, std::function<void(const UIAlertAction&)> handler = {})
      : title(std::move(title)), style(style), handler(std::move(handler)) {}
  std::string title;
  Style style;
  std::function<void(const UIAlertAction&)> handler;
};

}  // namespace vexari::platform
