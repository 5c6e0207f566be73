/*
 * Hit-tests and searches immutable DisplayNode snapshots, and implements the non-inline parts of
 * the native view interface. hitTest and scrollViewsAt try overlays from last to first before the
 * root. At each node they map the point through the inverse of toParent, then into the content by
 * adding the scroll offset. They then try children in reverse drawOrder, so the topmost drawn
 * child is asked first. HeadlessViewSurface keeps focus and size itself and tells its delegate, if
 * one is set.
 */
#include "platform/app/native_view.h"

#include <algorithm>
#include <cmath>

namespace vexari::platform {
namespace {

// The mapping from a node's own coordinates to its parent's, as the node is drawn: its
// transform about its centre, then its frame's origin.
Affine toParent(const DisplayNode& n) {
  // With an identity transform the two shifts cancel to the frame origin. Frame {10, 20, 100, 50}
  // has centre (50, 25), which gives (-50, -25) then (+60, +45), a net shift of (10, 20).
  const double cx = n.frame.width / 2, cy = n.frame.height / 2;
  Affine m{1, 0, 0, 1, -cx, -cy};
  m = m.then(n.style->transform);
  return m.then(Affine{1, 0, 0, 1, n.frame.x + cx, n.frame.y + cy});
}

bool inside(const DisplayNode& n, Point p) {
  return p.x >= 0 && p.y >= 0 && p.x < n.frame.width && p.y < n.frame.height;
}

// `p` is in `n`'s parent's coordinates.
std::optional<HitResult> hit(const DisplayNode& n, Point p) {
  // A nearly transparent view, or one with pointerEvents None, hides its whole subtree from
  // touches.
  if (n.style->opacity < 0.01 || n.style->pointerEvents == PointerEvents::None) return std::nullopt;
  auto inv = toParent(n).inverted();
  // A singular transform, such as a scale of zero, draws nothing, so nothing under it can be hit.
  if (!inv) return std::nullopt;
  const Point local = inv->apply(p);
  const bool in = inside(n, local);
  const bool clips = n.style->clipsToBounds || n.kind == DisplayNode::Kind::ScrollView;
  // An unclipped view's children may lie outside it, so they are still tried when the point misses
  // the view; BoxOnly keeps the children out.
  if (n.style->pointerEvents != PointerEvents::BoxOnly && (in || !clips)) {
    const Point content{local.x + n.contentOffset.x, local.y + n.contentOffset.y};
    auto order = drawOrder(n);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (auto r = hit(**it, content)) return r;
    }
  }
  // Reached only when no child took the point; BoxNone lets children take touches but not the view
  // itself.
  if (in && n.style->pointerEvents != PointerEvents::BoxNone) return HitResult{n.tag, local};
  return std::nullopt;
}

void scrollers(const DisplayNode& n, Point p, std::vector<int>& out) {
  if (n.style->opacity < 0.01 || n.style->pointerEvents == PointerEvents::None) return;
  auto inv = toParent(n).inverted();
  if (!inv) return;
  const Point local = inv->apply(p);
  const bool in = inside(n, local);
  const bool isScroll = n.kind == DisplayNode::Kind::ScrollView;
  // A clipping view or scroll view that misses the point cuts off its subtree. The tag is pushed
  // after the children's tags, so the list reads innermost first.
  if (!in && (n.style->clipsToBounds || isScroll)) return;
  const Point content{local.x + n.contentOffset.x, local.y + n.contentOffset.y};
  auto order = drawOrder(n);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::size_t before = out.size();
    scrollers(**it, content, out);
    if (out.size() != before) break;  // the topmost subtree under the point wins
  }
  if (isScroll && in) out.push_back(n.tag);
}

}  // namespace

std::optional<Affine> Affine::inverted() const {
  const double det = a * d - b * c;
  // A determinant near zero has no usable inverse; for a uniform scale of 2 the determinant is 4
  // and the inverse scales by 0.5.
  if (std::fabs(det) < 1e-12) return std::nullopt;
  const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  return Affine{ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
}

std::optional<HitResult> hitTest(const DisplayNode& root, Point p) {
  for (auto it = root.overlays.rbegin(); it != root.overlays.rend(); ++it) {
    if (auto r = hit(**it, p)) return r;
  }
  return hit(root, p);
}

std::vector<int> scrollViewsAt(const DisplayNode& root, Point p) {
  std::vector<int> out;
  for (auto it = root.overlays.rbegin(); it != root.overlays.rend(); ++it) {
    scrollers(**it, p, out);
    if (!out.empty()) return out;
  }
  scrollers(root, p, out);
  return out;
}

const DisplayNode* findNode(const DisplayNode& root, int tag) {
  // Preorder: the node itself, then its children, then its overlays; with duplicate tags the first
  // one found wins.
  if (root.tag == tag) return &root;
  for (const auto* list : {&root.children, &root.overlays}) {
    for (const auto& c : *list) {
      if (const DisplayNode* n = findNode(*c, tag)) return n;
    }
  }
  return nullptr;
}

const std::shared_ptr<const DisplayStyle>& DisplayStyle::none() {
  // Allocated on the heap and never freed, so the shared default stays valid even during static
  // destruction.
  static const auto* defaults = new std::shared_ptr<const DisplayStyle>(std::make_shared<DisplayStyle>());
  return *defaults;
}

void HeadlessViewSurface::focus(int tag) {
  // Focusing the tag already focused does nothing. Otherwise the old field, if any (tag 0 means
  // none), is told it lost focus before the new one is told it gained it.
  if (focused_ == tag) return;
  const int old = focused_;
  focused_ = tag;
  if (auto d = delegate()) {
    if (old) d->surfaceFocusChanged(old, false);
    d->surfaceFocusChanged(tag, true);
  }
}

void HeadlessViewSurface::blur(int tag) {
  if (focused_ != tag || !tag) return;
  focused_ = 0;
  if (auto d = delegate()) d->surfaceFocusChanged(tag, false);
}

void HeadlessViewSurface::resize(Size size) {
  size_ = size;
  if (auto d = delegate()) d->surfaceDidResize(size);
}

}  // namespace vexari::platform
