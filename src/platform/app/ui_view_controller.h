// UIViewController: a view and what it presents over itself. Presentation goes through one
// process-wide, exchangeable implementation, so a hook can wrap the platform's own.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
// The presentation slot is the exception: it may be exchanged from a static initialiser
// before `main`.
#pragma once

#include <functional>
#include <memory>

#include "platform/app/ui_view.h"

namespace vexari::platform {

class UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  using Completion = std::function<void()>;
  // The process-wide presentation implementation: the receiver, the controller to present,
  // the animated flag and the completion block.
  using PresentImplementation = std::function<void(
      UIViewController& receiver, std::shared_ptr<UIViewController> controller, bool animated, Completion completion)>;

  UIViewController() = default;
  virtual ~UIViewController() = default;

  virtual void viewDidLoad() {}
  virtual void didReceiveMemoryWarning() {}
  virtual bool prefersHomeIndicatorAutoHidden() const { return false; }

  // The view, made (and viewDidLoad called) on first use.
  std::shared_ptr<UIView> view();
  void setView(std::shared_ptr<UIView> view);
  bool isViewLoaded() const { return view_ != nullptr; }

  // Presents `controller` over this one through the current presentation implementation.
  void presentViewController(std::shared_ptr<UIViewController> controller, bool animated, Completion completion);
  // Takes away what this controller presents (or, if it presents nothing, this controller
  // from its presenter).
  void dismissViewController(bool animated, Completion completion);

  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  UIViewController* presentingViewController() const { return presenting_; }

  // The platform's own presentation: one controller presented at a time (a second one
  // while another is shown is refused with a log line, as the platform does).
  static void platformPresent(UIViewController& receiver, std::shared_ptr<UIViewController> controller, bool animated,
                              Completion completion);

  // Replaces the process-wide presentation implementation and answers the one it replaced;
  // a hook keeps that one to reach the platform's presentation.
  static PresentImplementation exchangePresentImplementation(PresentImplementation replacement);

 protected:
  // Called after this controller was presented, or dismissed (printing an alert, say).
  virtual void didPresent() {}
  virtual void didDismiss() {}

 private:
  std::shared_ptr<UIView> view_;
  std::shared_ptr<UIViewController> presented_;
  UIViewController* presenting_ = nullptr;
};

}  // namespace vexari::platform
