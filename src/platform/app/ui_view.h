// UIView: what a view controller shows: a frame, a background colour and subviews. The window
// system in use hears of every subview added or removed, so a view tree in a shown window
// appears there (a video view draws its player).
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/app/ui_geometry.h"

namespace vexari::platform {

class UIView : public std::enable_shared_from_this<UIView> {
 public:
  virtual ~UIView();
  Rect frame;
  std::optional<Color> backgroundColor;

  // Adds `view` on top of the subviews (taking it from its old superview first).
  void addSubview(std::shared_ptr<UIView> view);
  // Takes this view out of its superview's subviews.
  void removeFromSuperview();
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  UIView* superview() const { return superview_; }

 private:
  std::vector<std::shared_ptr<UIView>> subviews_;
  UIView* superview_ = nullptr;
};

}  // namespace vexari::platform
