// GtkViewSurface's input: presses and touches go to the view under them until a drag turns
// into a scroll; the wheel and keys scroll.
#include <cmath>

#include "platform/desktop/gtk_view_surface_state.h"

namespace vexari::platform {

namespace {

// The controllers' handlers find the surface through the widget they are attached to, so
// they hold no pointer of their own that could outlive it.
GtkViewSurface::State* stateOf(GtkEventController* c) {
  // The widget is checked by surfaceState, so a controller on a destroyed surface gets null and
  // its handler does nothing.
  return surfaceState(gtk_event_controller_get_widget(c));
}

double eventTime(GtkEventController* c) {
  // This is the GDK event time in milliseconds, passed to the scripts as a double.
  return double(gtk_event_controller_get_current_event_time(c));
}

void onDragBegin(GtkGestureDrag* g, double x, double y, gpointer) {
  if (auto* st = stateOf(GTK_EVENT_CONTROLLER(g))) st->dragBegin(x, y, eventTime(GTK_EVENT_CONTROLLER(g)));
}

void onDragUpdate(GtkGestureDrag* g, double dx, double dy, gpointer) {
  if (auto* st = stateOf(GTK_EVENT_CONTROLLER(g))) st->dragUpdate(dx, dy, eventTime(GTK_EVENT_CONTROLLER(g)));
}

void onDragEnd(GtkGestureDrag* g, double dx, double dy, gpointer) {
  if (auto* st = stateOf(GTK_EVENT_CONTROLLER(g))) st->dragEnd(dx, dy, eventTime(GTK_EVENT_CONTROLLER(g)));
}

void onDragCancel(GtkGesture* g, GdkEventSequence*, gpointer) {
  if (auto* st = stateOf(GTK_EVENT_CONTROLLER(g))) st->dragCancel();
}

void onMotion(GtkEventControllerMotion* c, double x, double y, gpointer) {
  if (auto* st = stateOf(GTK_EVENT_CONTROLLER(c))) st->pointer = {x, y};
}

gboolean onScroll(GtkEventControllerScroll* c, double dx, double dy, gpointer) {
  auto* st = stateOf(GTK_EVENT_CONTROLLER(c));
  if (st == nullptr) return FALSE;
  // Wheel units count notches and are turned into pixels by kWheelStep. Smooth touchpad deltas
  // pass through unchanged.
  if (gtk_event_controller_scroll_get_unit(c) == GDK_SCROLL_UNIT_WHEEL) {
    dx *= kWheelStep;
    dy *= kWheelStep;
  }
  // Returning FALSE, when nothing can scroll, lets the event go on to the parent widgets.
  return st->wheel(dx, dy);
}

gboolean onKeyPressed(GtkEventControllerKey* c, guint keyval, guint, GdkModifierType, gpointer) {
  auto* st = stateOf(GTK_EVENT_CONTROLLER(c));
  return st != nullptr && st->key(keyval);
}

// A pending end of a wheel or key scroll.
struct ScrollEnd {
  GtkViewSurface::State* state;
  int tag;
};

gboolean onScrollEnd(gpointer data) {
  auto* r = static_cast<ScrollEnd*>(data);
  // The entry is erased before the source ends, so the destructor never removes an id that no
  // longer exists.
  r->state->scrollEndTimers.erase(r->tag);
  // A zero move in the MomentumEnd phase ends the scroll, and lets paging snap to a page.
  r->state->scrollBy(r->tag, 0, 0, ScrollPhase::MomentumEnd);
  return G_SOURCE_REMOVE;
}

void freeScrollEnd(gpointer data) {
  delete static_cast<ScrollEnd*>(data);
}

// The search is depth-first, parent before children, in child order.
const DisplayNode* firstScrollView(const DisplayNode& n) {
  if (n.kind == DisplayNode::Kind::ScrollView) return &n;
  for (const auto& c : n.children) {
    if (auto* f = firstScrollView(*c)) return f;
  }
  return nullptr;
}

// How far a key scrolls a view whose visible length along its axis is `page`; nullopt for a
// key that does not scroll.
std::optional<double> keyDistance(guint keyval, double page) {
  switch (keyval) {
    case GDK_KEY_Down:
    case GDK_KEY_Right:
      return kKeyStep;
    case GDK_KEY_Up:
    case GDK_KEY_Left:
      return -kKeyStep;
    case GDK_KEY_Page_Down:
    case GDK_KEY_space:
      return page;
    case GDK_KEY_Page_Up:
      return -page;
    case GDK_KEY_Home:
      return -1e12;
    case GDK_KEY_End:
      return 1e12;
    default:
      return std::nullopt;
  }
}

}  // namespace

void GtkViewSurface::State::addControllers() {
  // Presses and touches: touches on the view under them, until a drag turns into a scroll.
  GtkGesture* drag = gtk_gesture_drag_new();
  // Only the primary button starts a drag.
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), GDK_BUTTON_PRIMARY);
  g_signal_connect(drag, "drag-begin", G_CALLBACK(onDragBegin), nullptr);
  g_signal_connect(drag, "drag-update", G_CALLBACK(onDragUpdate), nullptr);
  g_signal_connect(drag, "drag-end", G_CALLBACK(onDragEnd), nullptr);
  g_signal_connect(drag, "cancel", G_CALLBACK(onDragCancel), nullptr);
  gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(drag));

  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect(motion, "motion", G_CALLBACK(onMotion), nullptr);
  gtk_widget_add_controller(widget, motion);

  // The wheel (and a touchpad's two-finger scroll).
  GtkEventController* wheel = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  g_signal_connect(wheel, "scroll", G_CALLBACK(onScroll), nullptr);
  gtk_widget_add_controller(widget, wheel);

  // Keys scroll the scroll view last used (or the first one on the screen).
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), nullptr);
  gtk_widget_add_controller(widget, keys);
}

void GtkViewSurface::State::dragBegin(double x, double y, double time) {
  // gtk_widget_pick returns a child when the press lands on a text input. The whole drag is then
  // left to that input.
  ignoringDrag = gtk_widget_pick(widget, x, y, GTK_PICK_DEFAULT) != widget;
  if (ignoringDrag || !root) return;
  // The surface takes focus so the key controller receives the arrow and page keys.
  gtk_widget_grab_focus(widget);
  auto hit = hitTest(*root, {x, y});
  if (!hit) return;
  touching = true;
  scrolling = false;
  touchStart = {x, y};
  touchTarget = *hit;
  if (auto* d = delegate()) d->surfaceTouches(TouchPhase::Start, {{0, hit->tag, {x, y}, hit->local, time}}, {0});
}

void GtkViewSurface::State::dragUpdate(double dx, double dy, double time) {
  if (ignoringDrag || !root) return;
  // GTK gives dx and dy relative to the drag's start, so the point is rebuilt from touchStart.
  const Point at{touchStart.x + dx, touchStart.y + dy};
  if (!scrolling && !responderBlocksScroll && std::hypot(dx, dy) > kDragSlop) {
    // The content moves opposite the finger, so the deltas are negated. Dragging down 20 px asks
    // for a scroll view with y offset above 0.
    if (auto tag = scrollerFor(touchStart, -dx, -dy)) {
      // The scroll takes the touch over: the scripts see it cancelled.
      if (touching) {
        if (auto* d = delegate())
          d->surfaceTouches(TouchPhase::Cancel, {{0, touchTarget.tag, at, touchTarget.local, time}}, {0});
      }
      touching = false;
      scrolling = true;
      dragScrollView = *tag;
      const DisplayNode* n = findNode(*root, *tag);
      dragStartOffset = n ? offsetOf(*n) : Point{};
      scrollBy(*tag, 0, 0, ScrollPhase::BeginDrag);
    }
  }
  if (scrolling) {
    const DisplayNode* n = findNode(*root, dragScrollView);
    if (!n) return;
    const Point now = offsetOf(*n);
    // The target offset is the start offset minus the drag, and scrollBy gets the difference from
    // the current offset. Example: start 100, drag up 30, current 100 gives a move of 30 to 130.
    scrollBy(dragScrollView, dragStartOffset.x - dx - now.x, dragStartOffset.y - dy - now.y, ScrollPhase::Scroll);
  } else if (touching) {
    // The local point moves by the same drag as the window point.
    const Point local{touchTarget.local.x + dx, touchTarget.local.y + dy};
    if (auto* d = delegate()) d->surfaceTouches(TouchPhase::Move, {{0, touchTarget.tag, at, local, time}}, {0});
  }
}

void GtkViewSurface::State::dragEnd(double dx, double dy, double time) {
  if (ignoringDrag) return;
  const Point at{touchStart.x + dx, touchStart.y + dy};
  if (scrolling) {
    // There is no momentum: the drag ends and the scroll ends at once. EndDrag already snaps a
    // paging view.
    scrollBy(dragScrollView, 0, 0, ScrollPhase::EndDrag);
    scrollBy(dragScrollView, 0, 0, ScrollPhase::MomentumEnd);
  } else if (touching) {
    const Point local{touchTarget.local.x + dx, touchTarget.local.y + dy};
    if (auto* d = delegate()) d->surfaceTouches(TouchPhase::End, {{0, touchTarget.tag, at, local, time}}, {0});
  }
  touching = scrolling = false;
}

void GtkViewSurface::State::dragCancel() {
  if (touching) {
    if (auto* d = delegate())
      d->surfaceTouches(TouchPhase::Cancel, {{0, touchTarget.tag, touchStart, touchTarget.local, 0}}, {0});
  }
  touching = scrolling = false;
}

bool GtkViewSurface::State::wheel(double dx, double dy) {
  auto tag = scrollerFor(pointer, dx, dy);
  if (!tag) {
    // A horizontal list under a vertical wheel.
    tag = scrollerFor(pointer, dy, 0);
    if (!tag) return false;
  }
  scrollBy(*tag, dx, dy, ScrollPhase::Scroll);
  scheduleScrollEnd(*tag);
  // Returning true stops the event from reaching parent widgets.
  return true;
}

bool GtkViewSurface::State::key(guint keyval) {
  if (!root) return false;
  const DisplayNode* n = lastScrollView ? findNode(*root, lastScrollView) : nullptr;
  if (!n) n = firstScrollView(*root);
  if (!n) return false;
  // A page is the visible length minus kKeyStep, but never less than kKeyStep.
  const double page = std::max(kKeyStep, (n->style->horizontal ? n->frame.width : n->frame.height) - kKeyStep);
  const std::optional<double> d = keyDistance(keyval, page);
  if (!d) return false;
  if (n->style->horizontal)
    scrollBy(n->tag, *d, 0, ScrollPhase::Scroll);
  else
    scrollBy(n->tag, 0, *d, ScrollPhase::Scroll);
  scheduleScrollEnd(n->tag);
  return true;
}

std::optional<int> GtkViewSurface::State::scrollerFor(Point p, double dx, double dy) {
  if (!root) return std::nullopt;
  // The first scroll view, in scrollViewsAt's order, that is enabled and can still move in a
  // requested direction is taken.
  for (int tag : scrollViewsAt(*root, p)) {
    const DisplayNode* n = findNode(*root, tag);
    if (!n || !n->style->scrollEnabled) continue;
    const Point o = offsetOf(*n);
    // The largest offset is the content length minus the frame length, and 0 when the content
    // fits.
    const double maxX = std::max(0.0, n->contentSize.width - n->frame.width);
    const double maxY = std::max(0.0, n->contentSize.height - n->frame.height);
    if ((dy > 0 && o.y < maxY) || (dy < 0 && o.y > 0) || (dx > 0 && o.x < maxX) || (dx < 0 && o.x > 0)) return tag;
  }
  return std::nullopt;
}

void GtkViewSurface::State::scrollBy(int tag, double dx, double dy, ScrollPhase phase) {
  const DisplayNode* n = root ? findNode(*root, tag) : nullptr;
  if (!n) return;
  Point o = offsetOf(*n);
  if (n->style->horizontal && dx == 0) std::swap(dx, dy);  // a vertical wheel moves a horizontal list
  // The offset is clamped to 0 through the largest offset on each axis.
  o.x = std::clamp(o.x + dx, 0.0, std::max(0.0, n->contentSize.width - n->frame.width));
  o.y = std::clamp(o.y + dy, 0.0, std::max(0.0, n->contentSize.height - n->frame.height));
  // Paging rounds to the nearest page only when a drag or scroll ends, not during it. Example: a
  // 300-wide frame at x = 420 snaps to 300.
  if (n->style->pagingEnabled && phase != ScrollPhase::Scroll) {
    if (n->frame.width > 0) o.x = std::round(o.x / n->frame.width) * n->frame.width;
    if (n->frame.height > 0) o.y = std::round(o.y / n->frame.height) * n->frame.height;
  }
  // The offset is recorded with its time so present() keeps showing it until the tree catches up.
  localOffsets[tag] = {o, g_get_monotonic_time()};
  // Arrow and page keys then go to this view.
  lastScrollView = tag;
  if (auto* d = delegate()) d->surfaceScrolled(tag, o, phase);
  gtk_widget_queue_allocate(widget);
  gtk_widget_queue_draw(widget);
}

void GtkViewSurface::State::scheduleScrollEnd(int tag) {
  // Each wheel or key event restarts the timer, so the end arrives kScrollEndDelayMs after the
  // last one. Removing the old source frees its ScrollEnd.
  if (auto it = scrollEndTimers.find(tag); it != scrollEndTimers.end()) g_clear_handle_id(&it->second, g_source_remove);
  scrollEndTimers[tag] =
      g_timeout_add_full(G_PRIORITY_DEFAULT, kScrollEndDelayMs, onScrollEnd, new ScrollEnd{this, tag}, freeScrollEnd);
}

}  // namespace vexari::platform
