// The inside of GtkViewSurface, shared by the files that make it up: the widget and its
// set-up (gtk_view_surface.cpp), the drawing of display nodes (gtk_view_surface_draw.cpp),
// presses, drags, the wheel and keys (gtk_view_surface_input.cpp), and the text inputs placed
// over their views (gtk_view_surface_text.cpp). Private to the desktop module.
//
// Threads: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/desktop/gtk_view_surface.h"

namespace vexari::platform {

constexpr double kDragSlop = 8;           // pixels a press moves before a scroll takes it over
constexpr double kWheelStep = 48;         // pixels a wheel notch scrolls
constexpr double kKeyStep = 40;           // pixels an arrow key scrolls
constexpr guint kScrollEndDelayMs = 150;  // a pause in wheel scrolling that ends it

inline GdkRGBA rgba(const Color& c) {
  return {float(c.red), float(c.green), float(c.blue), float(c.alpha)};
}

inline graphene_rect_t grect(double x, double y, double w, double h) {
  graphene_rect_t r;
  graphene_rect_init(&r, float(x), float(y), float(std::max(0.0, w)), float(std::max(0.0, h)));
  return r;
}

inline bool anyRadius(const std::array<double, 4>& r) {
  return r[0] > 0 || r[1] > 0 || r[2] > 0 || r[3] > 0;
}

// A box of w x h with per-corner radii (top-left, top-right, bottom-right, bottom-left), inset
// by `inset` on every side or by `insets` (top, right, bottom, left).
GskRoundedRect rounded(double w, double h, const std::array<double, 4>& radii, double inset = 0,
                       const std::array<double, 4>* insets = nullptr);

struct InputWidget {
  GtkWidget* widget = nullptr;  // GtkText or GtkTextView
  bool multiline = false;
  std::int64_t sent = 0;  // changes reported to the UI room
  bool updating = false;  // the text is being set from the tree, not typed
  graphene_rect_t rect{};
};

struct GtkViewSurface::State {
  GtkViewSurface* owner = nullptr;
  GtkWidget* widget = nullptr;
  Size size;
  bool allocated = false;
  std::shared_ptr<const DisplayNode> root;

  // Scroll offsets moved here and not yet seen back in a snapshot, with when they were set.
  std::unordered_map<int, std::pair<Point, gint64>> localOffsets;
  int lastScrollView = 0;
  std::unordered_map<int, guint> scrollEndTimers;

  // The touch in progress.
  bool touching = false;
  bool scrolling = false;
  bool ignoringDrag = false;
  bool responderBlocksScroll = false;  // the script's responder keeps the touch
  Point touchStart;
  HitResult touchTarget;
  int dragScrollView = 0;
  Point dragStartOffset;
  Point pointer;

  // Textures made from bitmaps, while the bitmaps live.
  std::unordered_map<const Bitmap*, std::pair<std::weak_ptr<const Bitmap>, GdkTexture*>> textures;
  guint tick = 0;
  bool drewFirstFrame = false;

  std::unordered_map<int, InputWidget> inputs;

  Point offsetOf(const DisplayNode& n) const {
    auto it = localOffsets.find(n.tag);
    return it == localOffsets.end() ? n.contentOffset : it->second.first;
  }
  ViewSurfaceDelegate* delegate() const { return owner ? owner->delegate().get() : nullptr; }

  // Drawing (gtk_view_surface_draw.cpp).
  GdkTexture* texture(const std::shared_ptr<const Bitmap>& b);
  void snapshot(GtkSnapshot* s);
  void draw(GtkSnapshot* s, const DisplayNode& n, bool& animating);
  void drawBackground(GtkSnapshot* s, const DisplayNode& n, const GskRoundedRect& outline);
  void drawChildren(GtkSnapshot* s, const DisplayNode& n, bool& animating);
  void drawContent(GtkSnapshot* s, const DisplayNode& n, bool& animating);
  void drawImage(GtkSnapshot* s, const DisplayNode& n);
  void drawNative(GtkSnapshot* s, const DisplayNode& n);
  void animate(bool animating);

  // Presses, drags, the wheel and keys (gtk_view_surface_input.cpp).
  void addControllers();
  void dragBegin(double x, double y, double time);
  void dragUpdate(double dx, double dy, double time);
  void dragEnd(double dx, double dy, double time);
  void dragCancel();
  bool wheel(double dx, double dy);
  bool key(guint keyval);
  void scrollBy(int tag, double dx, double dy, ScrollPhase phase);
  void scheduleScrollEnd(int tag);
  std::optional<int> scrollerFor(Point p, double dx, double dy);

  // Text inputs (gtk_view_surface_text.cpp).
  void allocate(int width, int height);
  void syncInputs();
  InputWidget& inputFor(const DisplayNode& n);
  void applyInput(InputWidget& in, const DisplayNode::Input& want);
  void placeInputs(const DisplayNode& n, double x, double y);
};

// The state of a surface widget (a VexariSurface), or nullptr once its GtkViewSurface is gone:
// a widget can outlive its surface while GTK still holds a reference to it.
GtkViewSurface::State* surfaceState(GtkWidget* widget);

}  // namespace vexari::platform
