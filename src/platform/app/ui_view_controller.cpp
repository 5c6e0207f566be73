/*
 * Holds the lazily made view and a one-deep presentation link, in which the presenter owns the
 * presented controller and the presented one keeps a raw pointer back. Presentation goes through a
 * mutex-guarded, process-wide function slot that starts as platformPresent and can be swapped for
 * a hook. Dismissal does not go through that slot.
 */
#include "platform/app/ui_view_controller.h"

#include <mutex>

#include "platform/base/no_destructor.h"
#include "platform/foundation/system_log.h"

namespace vexari::platform {
namespace {

struct PresentSlot {
  std::mutex mu;
  UIViewController::PresentImplementation impl = &UIViewController::platformPresent;
};

PresentSlot& presentSlot() {
  static NoDestructor<PresentSlot> slot;  // exchanged from static initialisers
  return *slot;
}

}  // namespace

// viewDidLoad runs once, on the first call, and is skipped when setView supplied a view
// beforehand.
std::shared_ptr<UIView> UIViewController::view() {
  if (!view_) {
    view_ = std::make_shared<UIView>();
    viewDidLoad();
  }
  return view_;
}

void UIViewController::setView(std::shared_ptr<UIView> view) {
  view_ = std::move(view);
}

void UIViewController::presentViewController(std::shared_ptr<UIViewController> controller, bool animated,
                                             Completion completion) {
  PresentImplementation impl;
  {
    auto& slot = presentSlot();
    std::lock_guard lock(slot.mu);
    // The implementation is copied under the lock and called outside it, so a hook that presents
    // again or exchanges the slot does not deadlock on the mutex.
    impl = slot.impl;
  }
  impl(*this, std::move(controller), animated, std::move(completion));
}

void UIViewController::platformPresent(UIViewController& receiver, std::shared_ptr<UIViewController> controller,
                                       bool animated, Completion completion) {
  if (!controller) return;
  // A receiver that already presents a controller refuses another, which keeps presentation one
  // deep per receiver.
  if (receiver.presented_) {
    SystemLog::write("cannot present a view controller over one that is already presenting another");
    return;
  }
  receiver.presented_ = controller;
  controller->presenting_ = &receiver;
  controller->didPresent();
  if (completion) completion();
}

UIViewController::PresentImplementation UIViewController::exchangePresentImplementation(
    PresentImplementation replacement) {
  auto& slot = presentSlot();
  std::lock_guard lock(slot.mu);
  // After the swap, replacement holds the old implementation, which is what gets returned.
  std::swap(slot.impl, replacement);
  return replacement;
}

void UIViewController::dismissViewController(bool animated, Completion completion) {
  UIViewController* presenter = this;
  std::shared_ptr<UIViewController> target = presented_;
  // When nothing is presented, this controller is dismissed from its presenter; when there is no
  // presenter either, nothing happens.
  if (!target) {
    if (presenting_ == nullptr) return;
    presenter = presenting_;
    target = presenter->presented_;
  }
  // The local target keeps the dismissed controller alive through didDismiss, even though its
  // presenter drops its reference here.
  presenter->presented_.reset();
  target->presenting_ = nullptr;
  target->didDismiss();
  if (completion) completion();
}

}  // namespace vexari::platform
