/*
 * Keeps the view tree's links, with shared pointers down and raw superview pointers up, and tells
 * the window system after each add and before each removal.
 */
#include "platform/app/ui_view.h"

#include <algorithm>

#include "platform/app/window_system.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {

UIView::~UIView() {
  // Children can outlive this view, so their raw back-pointer is cleared here.
  for (auto& view : subviews_) view->superview_ = nullptr;
}

void UIView::addSubview(std::shared_ptr<UIView> view) {
  VEXARI_CHECK_MAIN_THREAD();
  if (!view || view.get() == this) return;
  // Detaching first keeps a view in at most one subviews list.
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(view);
  WindowSystem::current().didAddSubview(*this, *view);
}

void UIView::removeFromSuperview() {
  VEXARI_CHECK_MAIN_THREAD();
  UIView* parent = superview_;
  if (parent == nullptr) return;
  WindowSystem::current().willRemoveSubview(*parent, *this);
  auto keep = shared_from_this();  // the superview may hold the last reference
  auto& list = parent->subviews_;
  // Every entry that points at this view is erased.
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }), list.end());
  superview_ = nullptr;
}

}  // namespace vexari::platform
