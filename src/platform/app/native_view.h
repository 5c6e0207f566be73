// The native view interface: what a screen of script-rendered views is drawn from, and what
// comes back from the person looking at it.
//
// The UI room (runtime/ui) keeps the view tree and its layout on a queue of its own; what it
// hands the window system is a snapshot, a tree of immutable DisplayNodes, one per root. A
// node that did not change is shared between successive snapshots, so handing a new one over
// costs only the changed paths. A ViewSurface shows the newest snapshot of one root: with a
// display, a widget that draws the tree (the desktop module); without one, the headless
// surface, which keeps the tree for whoever asks (tests read frames from it).
//
// Input goes the other way through the surface's delegate: touches with their hit views,
// scroll offsets a person moved, text typed into an input, and the surface's size.
//
// Threads: DisplayNodes are immutable once made and may be read from any thread. A
// ViewSurface and its delegate's calls belong to the main thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/ui_geometry.h"

namespace vexari::platform {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// A laid-out text, made by a TextLayoutEngine (text_layout.h). The same object is measured
// and drawn, so what was measured is what is drawn.
class TextLayout {
 public:
  virtual ~TextLayout() = default;
  virtual Size size() const = 0;
  // The width the text was laid out for (the frame's width when drawn).
  virtual double width() const = 0;
};

// Decoded pixels: straight (not premultiplied) RGBA, 8 bits a channel, rows `stride` apart.
class Bitmap {
 public:
  virtual ~Bitmap() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int stride() const = 0;
  virtual const std::uint8_t* pixels() const = 0;
};

// Content a view draws that is not made by the UI room: a player's picture. The desktop asks
// it for what to draw (a GdkPaintable there); the headless model draws nothing.
class NativeContent {
 public:
  virtual ~NativeContent() = default;
  // The toolkit's drawable (GdkPaintable* on the desktop), or nullptr.
  virtual void* paintable() const = 0;
  // The surface drew the picture `widthPx` x `heightPx` device pixels large (each time it
  // draws it): content made for drawing may be made no larger than that.
  virtual void drawnAt(int /*widthPx*/, int /*heightPx*/) {}
};

// A 2-D affine transform: x' = a*x + c*y + tx, y' = b*x + d*y + ty.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
  Affine then(const Affine& o) const {  // this, followed by o
    return {o.a * a + o.c * b, o.b * a + o.d * b,          o.a * c + o.c * d,
            o.b * c + o.d * d, o.a * tx + o.c * ty + o.tx, o.b * tx + o.d * ty + o.ty};
  }
  std::optional<Affine> inverted() const;
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
};

enum class ResizeMode { Cover, Contain, Stretch, Center, Repeat };
// Which of a view and its subtree take touches (pointerEvents).
enum class PointerEvents { Auto, None, BoxNone, BoxOnly };

// How a view draws, as its props say: shared by the successive snapshots of an unchanged view.
struct DisplayStyle {
  std::optional<Color> backgroundColor;
  std::array<Color, 4> borderColors{};  // top, right, bottom, left
  std::array<double, 4> borderRadii{};  // top-left, top-right, bottom-right, bottom-left
  double opacity = 1;
  bool clipsToBounds = false;  // overflow: hidden (scroll views always clip)
  Affine transform;            // about the view's centre
  int zIndex = 0;
  struct Shadow {
    Color color;
    Point offset;
    double radius = 0;
  };
  std::optional<Shadow> shadow;
  PointerEvents pointerEvents = PointerEvents::Auto;

  // Image.
  ResizeMode resizeMode = ResizeMode::Cover;
  std::optional<Color> tintColor;

  // Scroll view.
  bool horizontal = false;
  bool scrollEnabled = true;
  bool pagingEnabled = false;

  // Switch and activity indicator.
  bool on = false;
  std::optional<Color> onTintColor, thumbTintColor;
  bool animating = false;
  std::optional<Color> color;
  bool large = false;

  static const std::shared_ptr<const DisplayStyle>& none();  // the defaults
};

struct DisplayNode {
  enum class Kind { View, Text, Image, ScrollView, TextInput, Switch, ActivityIndicator, Native };
  Kind kind = Kind::View;
  int tag = 0;
  // In the parent's coordinates (a scroll view's children: in its content's coordinates).
  Rect frame;
  std::shared_ptr<const DisplayStyle> style = DisplayStyle::none();
  std::array<double, 4> borderWidths{};  // top, right, bottom, left (as laid out)
  std::array<double, 4> padding{};       // top, right, bottom, left, borders included

  // Text: the laid-out text, drawn at the content box's origin.
  std::shared_ptr<const TextLayout> text;
  // Image.
  std::shared_ptr<const Bitmap> image;
  // Scroll view.
  Point contentOffset;
  Size contentSize;

  // Text input: what is shown when it is not being edited, and how it edits.
  struct Input {
    std::string text;
    std::string placeholder;
    std::optional<Color> textColor;
    std::optional<Color> placeholderColor;
    double fontSize = 14;
    bool multiline = false;
    bool secure = false;
    bool editable = true;
    std::int64_t eventCount = 0;  // the count of the person's changes the text reflects
  };
  std::shared_ptr<const Input> input;

  // A player's picture and the like.
  std::shared_ptr<NativeContent> native;

  // Drawn in order (the subviews' order, stably sorted by zIndex).
  std::vector<std::shared_ptr<const DisplayNode>> children;
  // Shown above everything else of the root, at the root's origin (modal screens).
  std::vector<std::shared_ptr<const DisplayNode>> overlays;
};

// A node's children in the order they are drawn: subview order, stably sorted by zIndex.
// Inline: the desktop module, loaded at run time, draws in the same order as hit-testing reads.
inline std::vector<const DisplayNode*> drawOrder(const DisplayNode& n) {
  std::vector<const DisplayNode*> out;
  out.reserve(n.children.size());
  for (const auto& c : n.children) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const DisplayNode* a, const DisplayNode* b) { return a->style->zIndex < b->style->zIndex; });
  return out;
}

// Where a point falls: the deepest view taking touches there, and the point in its frame.
struct HitResult {
  int tag = 0;
  Point local;
};
// Hit-tests a root's snapshot at `p` (root coordinates), as drawn: transforms, scroll
// offsets, clipping, hidden (zero-opacity) views, pointerEvents and zIndex order respected;
// overlays above the rest. nullopt when nothing of the tree is there.
std::optional<HitResult> hitTest(const DisplayNode& root, Point p);
// The scroll views under `p`, innermost first (for wheel and drag scrolling).
std::vector<int> scrollViewsAt(const DisplayNode& root, Point p);
// The node with `tag` in the tree, or nullptr.
const DisplayNode* findNode(const DisplayNode& root, int tag);

// One touch as the surface saw it.
struct TouchPoint {
  int identifier = 0;
  int target = 0;  // the hit view's tag
  Point page;      // in the root's coordinates
  Point location;  // in the target's frame
  double timestampMs = 0;
};
enum class TouchPhase { Start, Move, End, Cancel };
// A scroll the person made: where the scroll view's content now is.
enum class ScrollPhase { Scroll, BeginDrag, EndDrag, MomentumEnd };

// The UI room's side of a surface. Main thread.
class ViewSurfaceDelegate {
 public:
  virtual ~ViewSurfaceDelegate() = default;
  virtual void surfaceDidResize(Size size) = 0;
  // `touches`: every touch down; `changed`: the indices of those this event is about.
  virtual void surfaceTouches(TouchPhase phase, std::vector<TouchPoint> touches, std::vector<std::size_t> changed) = 0;
  virtual void surfaceScrolled(int tag, Point offset, ScrollPhase phase) = 0;
  // Text input: the text changed (typing, pasting, an input method's commit), the selection
  // moved, the field took or lost focus, or Enter was pressed in a single-line field.
  virtual void surfaceTextChanged(int tag, std::string text) = 0;
  virtual void surfaceSelectionChanged(int tag, int start, int end) = 0;
  virtual void surfaceFocusChanged(int tag, bool focused) = 0;
  virtual void surfaceSubmitted(int tag) = 0;
  virtual void surfaceKeyPressed(int tag, std::string key) = 0;
};

// Where one root is shown. Main thread only.
class ViewSurface {
 public:
  virtual ~ViewSurface() = default;
  // Shows `root` (replacing what was shown); nullptr shows nothing.
  virtual void present(std::shared_ptr<const DisplayNode> root) = 0;
  // The snapshot shown now.
  virtual std::shared_ptr<const DisplayNode> presented() const = 0;
  // The size the root is laid out to.
  virtual Size size() const = 0;
  // Input focus for a text input (`tag`), or none.
  virtual void focus(int tag) = 0;
  virtual void blur(int tag) = 0;
  // The script's responder took the touch in progress and, with `blockNativeResponder`,
  // asked that no native gesture (a scroll view's drag) take it away; cleared when the
  // script lets the touch go.
  virtual void setJSResponder(bool blockNativeResponder) {}
  virtual void clearJSResponder() {}
  // The surface keeps its delegate (which must not keep the surface).
  void setDelegate(std::shared_ptr<ViewSurfaceDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<ViewSurfaceDelegate>& delegate() const { return delegate_; }

 private:
  std::shared_ptr<ViewSurfaceDelegate> delegate_;
};

// The model without a display: keeps the snapshot, is as large as it is told, focuses what it
// is told to.
class HeadlessViewSurface : public ViewSurface {
 public:
  void setJSResponder(bool blockNativeResponder) override { responderBlocks_ = blockNativeResponder; }
  void clearJSResponder() override { responderBlocks_ = false; }
  bool responderBlocksNative() const { return responderBlocks_; }
  explicit HeadlessViewSurface(Size size) : size_(size) {}
  void present(std::shared_ptr<const DisplayNode> root) override { root_ = std::move(root); }
  std::shared_ptr<const DisplayNode> presented() const override { return root_; }
  Size size() const override { return size_; }
  void focus(int tag) override;
  void blur(int tag) override;
  int focusedTag() const { return focused_; }
  // Changes the size and tells the delegate, as a resized window would.
  void resize(Size size);

 private:
  Size size_;
  int focused_ = 0;
  bool responderBlocks_ = false;
  std::shared_ptr<const DisplayNode> root_;
};

}  // namespace vexari::platform
